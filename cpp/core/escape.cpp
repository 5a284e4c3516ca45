/*
 * Makes model text printable. The text is decoded with surrogateescape, each character Python
 * counts as unprintable is replaced by a backslash escape, and runs of printable characters are
 * copied unchanged as UTF-8. kept_short uses escaped to cap long names. model_text and undecodable
 * both decode strictly: the first raises with a note, the second reports where decoding stops.
 */
#include "core/escape.h"

#include <algorithm>
#include <cstdio>

#include "core/errors.h"
#include "core/python.h"

namespace zk {
namespace {

bool plain_ascii(const std::string& text) {
  // Text made only of printable ASCII, empty text included, needs no escape and is returned
  // without a trip through Python.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

void append_escape(std::string& out, Py_UCS4 ch) {
  if (ch == '\t') out += "\\t";
  else if (ch == '\n') out += "\\n";
  else if (ch == '\r') out += "\\r";
  else {
    char buffer[16];
    const char* form = ch < 0x100 ? "\\x%02x" : ch < 0x10000 ? "\\u%04x" : "\\U%08x";
    std::snprintf(buffer, sizeof buffer, form, static_cast<unsigned>(ch));
    out += buffer;
  }
}

}  // namespace

std::string escaped(const std::string& text) {
  if (plain_ascii(text)) return text;
  const auto decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "surrogateescape"));
  if (!decoded) throw py::error_already_set();
  std::string out;
  const Py_ssize_t length = PyUnicode_GET_LENGTH(decoded.ptr());
  Py_ssize_t printable_from = 0;
  // flush copies the printable run from printable_from up to end as UTF-8. Surrogates are
  // unprintable, so no run holds one, and the encoding does not fail on them.
  const auto flush = [&](Py_ssize_t end) {
    if (end > printable_from) {
      const auto piece = py::reinterpret_steal<py::object>(PyUnicode_Substring(decoded.ptr(), printable_from, end));
      Py_ssize_t size = 0;
      const char* bytes = PyUnicode_AsUTF8AndSize(piece.ptr(), &size);
      if (!bytes) throw py::error_already_set();
      out.append(bytes, static_cast<size_t>(size));
    }
  };
  for (Py_ssize_t at = 0; at < length; ++at) {
    const Py_UCS4 ch = PyUnicode_READ_CHAR(decoded.ptr(), at);
    if (Py_UNICODE_ISPRINTABLE(ch)) continue;
    flush(at);
    append_escape(out, ch);
    printable_from = at + 1;
  }
  flush(length);
  return out;
}

std::string kept_short(const std::string& text) {
  constexpr Py_ssize_t most = 256, kept = 100;
  const py::str shown(escaped(text));
  const Py_ssize_t length = py::len(shown);
  // The length counts characters after escaping, so \x1b counts as four. Text of 257 characters
  // keeps 100 at each end and reports 57 cut.
  if (length <= most) return shown;
  const py::object head = shown[py::slice(0, kept, 1)];
  const py::object tail = shown[py::slice(length - kept, length, 1)];
  return py::str(head).cast<std::string>() + "[... " + std::to_string(length - 2 * kept) + " characters cut ...]" +
         py::str(tail).cast<std::string>();
}

py::str model_text(const char* data, size_t size, const std::string& what) {
  PyObject* decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  if (decoded != nullptr) return py::reinterpret_steal<py::str>(decoded);
  // error_already_set takes the pending UnicodeDecodeError; the note names what was being decoded,
  // and the same error is rethrown.
  py::error_already_set error;
  add_note(error.value(), what + " is not UTF-8 text");
  throw error;
}

std::optional<Undecodable> undecodable(const char* data, size_t size) {
  PyObject* decoded = PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(size), "strict");
  if (decoded != nullptr) {
    Py_DECREF(decoded);
    return std::nullopt;
  }
  py::error_already_set error;
  // Only a decode error carries an offset, so any other error goes on to the caller. start is the
  // offset of the first byte that does not decode, and reason is Python's wording for it.
  if (!error.matches(PyExc_UnicodeDecodeError)) throw std::move(error);
  return Undecodable{error.value().attr("start").cast<size_t>(), error.value().attr("reason").cast<std::string>()};
}

}  // namespace zk
