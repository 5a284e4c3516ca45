/*
 * Describes values from an unpickled weight file in the words its refusals use: an integer that is
 * exactly an int and fits 64 bits, a value's kind with its article, and text quoted to a bounded
 * length.
 */
#include "mmdnn_reader/pickle_values.h"

#include <map>

#include "core/array.h"
#include "core/escape.h"

namespace zk::mmdnn_reader {

std::optional<int64_t> exact_int(const py::handle& value) {
  // PyLong_CheckExact turns away bool and any subclass of int, so True is never taken for 1.
  if (!PyLong_CheckExact(value.ptr())) return std::nullopt;
  int overflow = 0;
  // The overflow flag is nonzero for an int outside long long's range, which gives nullopt rather
  // than a clipped number.
  const long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return static_cast<int64_t>(number);
}

std::string a_type_name(const py::handle& value) {
  if (is_array(value)) return "an array";
  // Python's names of the kinds a pickle makes, in words.
  static const std::map<std::string, std::string> words = {
      {"NoneType", "None"},          {"bool", "a truth value"},    {"int", "an integer"},
      {"float", "a number"},         {"complex", "a complex number"}, {"str", "a text"},
      {"bytes", "bytes"},            {"bytearray", "a byte array"}, {"list", "a list"},
      {"tuple", "a tuple"},          {"dict", "a dictionary"},     {"set", "a set"},
      {"frozenset", "a frozen set"}, {"builtin_function_or_method", "a function"},
      {"function", "a function"},    {"method", "a function"},     {"type", "a class"}};
  const std::string name = type_name(value);
  const auto found = words.find(name);
  if (found != words.end()) return found->second;
  // The article follows only the first letter of the type name: a type "object" gives "an object",
  // and an empty name gives "a ".
  const bool vowel = !name.empty() && std::string("aeiou").find(name[0]) != std::string::npos;
  return (vowel ? "an " : "a ") + name;
}

std::string quoted(const py::handle& text) {
  constexpr size_t kShown = 80;
  const auto length = static_cast<size_t>(py::len(text));
  // Only the first 80 characters are sliced and converted, so a long text is never copied whole;
  // the length in the note counts characters of the Python object, not bytes.
  const std::string shown = py::str(text[py::slice(0, static_cast<py::ssize_t>(kShown), 1)]).cast<std::string>();
  return "'" + escaped(shown) + (length > kShown ? "' (cut: " + std::to_string(length) + " characters)" : "'");
}

}  // namespace zk::mmdnn_reader
