// Values a weight pickle makes, as its refusals describe them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/python.h"

namespace zk::mmdnn_reader {

// An int (not a bool or a subclass) that fits 64 bits; nullopt otherwise.
std::optional<int64_t> exact_int(const py::handle& value);

// The kind of a value with its article, in words: "a text", "an integer",
// "None"; a numpy array of any class is "an array", a kind without words of
// its own is named as Python names its type.
std::string a_type_name(const py::handle& value);

// Text from the file as a refusal quotes it: escaped, and cut after its first
// 80 characters, saying so.
std::string quoted(const py::handle& text);

}  // namespace zk::mmdnn_reader
