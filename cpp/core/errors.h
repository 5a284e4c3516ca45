// Raising Python's own exception types with exact message texts.
#pragma once

#include <string>

#include "core/python.h"

namespace zk {

// `note` added to the exception `error`, shown after its message.
void add_note(const py::handle& error, const py::handle& note);
void add_note(const py::handle& error, const std::string& note);

// A message built in C++ as Python text: UTF-8, where the bytes of a file name
// that is not stand as the surrogate escapes Python gives such a name.
py::str message_text(const std::string& message);
// Python text as such a message's bytes, the inverse of message_text.
std::string message_bytes(const py::handle& text);

[[noreturn]] void raise_value_error(const std::string& message);
// ValueError whose arguments are the message and `detail` (a type, a dtype, ...).
[[noreturn]] void raise_value_error(const std::string& message, py::handle detail);
// ValueError with `note` added: the place the message does not name.
[[noreturn]] void raise_noted_value_error(const std::string& message, const std::string& note);
[[noreturn]] void raise_assertion_error(const std::string& message);
[[noreturn]] void raise_attribute_error(const std::string& message);
[[noreturn]] void raise_type_error(const std::string& message);
[[noreturn]] void raise_index_error(const std::string& message);
[[noreturn]] void raise_file_not_found(const std::string& message);
[[noreturn]] void raise_zero_division_error(const std::string& message);
// KeyError carrying the key object itself, as a failed dict lookup would.
[[noreturn]] void raise_key_error(py::handle key);
[[noreturn]] void raise_key_error(const std::string& key);

// Makes a value of the wrong type that a cast meets in the calling module (a
// caller's option, a plug-in's result, a field of a model file) reach Python as
// TypeError rather than pybind11's RuntimeError. Called once by each module.
void translate_cast_errors();

// The Python error a C++ exception becomes, as pybind11 translates it at a
// module's edge (a wrong type a cast met: TypeError, as above).
py::error_already_set as_python_error(const std::exception& failure);

}  // namespace zk
