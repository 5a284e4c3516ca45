/*
 * Sets Python exceptions of built-in types, then throws pybind11's error_already_set so the
 * pending error travels through C++ back to the interpreter. Each message passes through
 * message_text, so bytes that are not UTF-8 survive as surrogate escapes and NULs are kept.
 * pybind11 cast errors become TypeError, both through a translator each module registers and
 * through as_python_error. as_python_error also maps standard C++ exceptions to the nearest Python
 * type.
 */
#include "core/errors.h"

#include <new>
#include <stdexcept>

namespace zk {
namespace {

// The whole message, a NUL of a name from a model file included (a C string
// would end there and lose the rest).
[[noreturn]] void raise(PyObject* type, const std::string& message) {
  PyErr_SetObject(type, message_text(message).ptr());
  throw py::error_already_set();
}

// An exception of `type` made from `argument`, with `note` added.
[[noreturn]] void raise_noted(PyObject* type, py::handle argument, const std::string& note) {
  // The exception object is built first so the note can be attached before it is set;
  // PyErr_SetObject is given that instance as the value.
  const py::object error = py::reinterpret_borrow<py::object>(type)(argument);
  add_note(error, note);
  PyErr_SetObject(type, error.ptr());
  throw py::error_already_set();
}

void set_cast_error(const py::cast_error& wrong_type) {
  const std::string message = wrong_type.what();
  // Text from " (#define" onward is dropped from pybind11's message; when that marker is absent,
  // find gives npos and the whole message stays.
  PyErr_SetString(PyExc_TypeError, message.substr(0, message.find(" (#define")).c_str());
}

PyObject* standard_error_type(const std::exception& failure) {
  // bad_alloc becomes MemoryError, out_of_range IndexError, overflow_error OverflowError, and the
  // four argument- and range-like errors ValueError. Any other exception, a plain runtime_error or
  // logic_error included, becomes RuntimeError.
  if (dynamic_cast<const std::bad_alloc*>(&failure)) return PyExc_MemoryError;
  if (dynamic_cast<const std::out_of_range*>(&failure)) return PyExc_IndexError;
  if (dynamic_cast<const std::overflow_error*>(&failure)) return PyExc_OverflowError;
  if (dynamic_cast<const std::domain_error*>(&failure) || dynamic_cast<const std::invalid_argument*>(&failure) ||
      dynamic_cast<const std::length_error*>(&failure) || dynamic_cast<const std::range_error*>(&failure)) {
    return PyExc_ValueError;
  }
  return PyExc_RuntimeError;
}

}  // namespace

void add_note(const py::handle& error, const py::handle& note) { error.attr("add_note")(note); }
void add_note(const py::handle& error, const std::string& note) { add_note(error, message_text(note)); }

py::str message_text(const std::string& message) {
  // surrogateescape turns each byte that is not valid UTF-8 into a lone surrogate, which
  // message_bytes turns back into the same byte; the explicit size keeps embedded NULs.
  PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "surrogateescape");
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string message_bytes(const py::handle& text) {
  const auto encoded = py::reinterpret_steal<py::object>(PyUnicode_AsEncodedString(text.ptr(), "utf-8", "surrogateescape"));
  if (!encoded) throw py::error_already_set();
  return encoded.cast<std::string>();
}

void raise_value_error(const std::string& message) { raise(PyExc_ValueError, message); }
void raise_value_error(const std::string& message, py::handle detail) {
  // With a tuple as the value, the exception's args are the message and the detail, as
  // ValueError(message, detail) would give.
  PyErr_SetObject(PyExc_ValueError, py::make_tuple(message, detail).ptr());
  throw py::error_already_set();
}

void raise_assertion_error(const std::string& message) { raise(PyExc_AssertionError, message); }
void raise_attribute_error(const std::string& message) { raise(PyExc_AttributeError, message); }
void raise_type_error(const std::string& message) { raise(PyExc_TypeError, message); }
void raise_index_error(const std::string& message) { raise(PyExc_IndexError, message); }
void raise_file_not_found(const std::string& message) { raise(PyExc_FileNotFoundError, message); }
void raise_zero_division_error(const std::string& message) { raise(PyExc_ZeroDivisionError, message); }

void raise_key_error(py::handle key) {
  // The key object itself becomes the KeyError's argument, so a caller can read back the exact
  // key.
  PyErr_SetObject(PyExc_KeyError, key.ptr());
  throw py::error_already_set();
}

void raise_key_error(const std::string& key) { raise_key_error(py::str(key)); }

void raise_noted_value_error(const std::string& message, const std::string& note) {
  raise_noted(PyExc_ValueError, py::str(message), note);
}

void translate_cast_errors() {
  // A local translator applies only to exceptions leaving this module's bindings. Any exception
  // other than cast_error escapes the rethrow and passes on to the next translator.
  py::register_local_exception_translator([](std::exception_ptr error) {
    try {
      std::rethrow_exception(error);
    } catch (const py::cast_error& wrong_type) {
      set_cast_error(wrong_type);
    }
  });
}

py::error_already_set as_python_error(const std::exception& failure) {
  if (const auto* wrong_type = dynamic_cast<const py::cast_error*>(&failure)) {
    set_cast_error(*wrong_type);
  } else if (const auto* builtin = dynamic_cast<const py::builtin_exception*>(&failure)) {
    builtin->set_error();
  } else {
    PyErr_SetString(standard_error_type(failure), failure.what());
  }
  // The returned object fetches the error just set; the caller throws it to hand that error on.
  return py::error_already_set();
}

}  // namespace zk
