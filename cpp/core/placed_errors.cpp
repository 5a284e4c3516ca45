/*
 * Raises Python errors of classes from zorvane.rt.errors whose messages carry a place in a model
 * file.
 */
#include "core/placed_errors.h"

#include <cstdio>

#include "core/errors.h"

namespace zk {
namespace {

py::object placed_error_class(const char* name) { return import("zorvane.rt.errors").attr(name); }

// Setting the error from the object's own type keeps its subclass; error_already_set then fetches
// that pending error.
[[noreturn]] void raise_error(const py::object& error) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

void raise_placed_key_error(py::handle key, const std::string& message) {
  raise_error(placed_error_class("PlacedKeyError")(key, py::arg("message") = message_text(message)));
}

py::str placed_model_text(const char* data, size_t size, const std::string& what) {
  PyObject* decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  if (decoded != nullptr) return py::reinterpret_steal<py::str>(decoded);
  py::error_already_set codec_error;
  // Any failure other than a decode error, such as MemoryError, propagates unchanged.
  if (!codec_error.matches(PyExc_UnicodeDecodeError)) throw std::move(codec_error);
  const py::object failure = codec_error.value();
  const auto start = failure.attr("start").cast<size_t>();
  char byte[8];
  // The offending byte as two hex digits, "0x" and a terminator, which fits the eight-byte buffer.
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(data[start]));
  const std::string reason = failure.attr("reason").cast<std::string>();
  const std::string message = what + " is not UTF-8 text (byte " + byte + " at position " + std::to_string(start) +
                              ": " + reason + ")";
  const py::object error_class = placed_error_class("PlacedDecodeError");
  // The codec's own fields are passed on, so callers reading start, end or reason still find them.
  raise_error(error_class(failure.attr("encoding"), failure.attr("object"), failure.attr("start"), failure.attr("end"),
                          failure.attr("reason"), py::arg("message") = message_text(message)));
}

}  // namespace zk
