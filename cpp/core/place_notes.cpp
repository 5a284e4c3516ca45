#include "core/place_notes.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

namespace zk {
namespace {

// Set on an error once a dispatch placed it, so that the dispatches around it leave it be.
constexpr const char* kPlaced = "_zk_placed";

bool is_name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// A name a message's own prose could hold: two letters or more, with at most
// spaces and a sentence's punctuation between ("pad", "to support", "reflect.");
// a single letter stands for a name wherever it stands alone.
bool is_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)); }

bool is_word(const std::string& name) {
  constexpr std::string_view kProse = " .,;:!?'";
  return std::count_if(name.begin(), name.end(), is_letter) > 1 && std::all_of(name.begin(), name.end(), [&](char c) {
           return is_letter(c) || kProse.find(c) != std::string_view::npos;
         });
}

// Whether `text` holds `word` as a word of its own.
bool holds_word(const std::string& text, const std::string& word) {
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !is_name_char(text[at - 1])) && (end == text.size() || !is_name_char(text[end]))) return true;
  }
  return false;
}

std::string lowered(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// The word of `text` (a run without spaces) that ends before `at`, past the
// spaces and an opening bracket between.
std::string word_before(const std::string& text, size_t at) {
  size_t end = at;
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '(')) --end;
  size_t start = end;
  while (start > 0 && text[start - 1] != ' ') --start;
  return text.substr(start, end - start);
}

// Words after which a message names a node, tensor, layer or file: one of the
// kinds, an operator ("max_pool", "Space-to-batch", or a capitalised one the
// place's `note` names: "Conv" of "at Conv node c", not the "Unable" of a
// sentence), or a colon's lead ("dimension to expand: NAME").
bool is_naming_word(const std::string& word, const std::string& note) {
  static const char* const kinds[] = {"node",     "nodes", "tensor", "tensors",  "output",    "outputs", "input",
                                      "inputs",   "layer", "of",     "operator", "operation", "constant", "variable",
                                      "initializer", "file", "for",  "from",     "by",        "at"};
  if (word.empty()) return false;
  if (word.find_first_of("_-") != std::string::npos || word.back() == ':') return true;
  const std::string kind = lowered(word);
  if (std::any_of(std::begin(kinds), std::end(kinds), [&](const char* known) { return kind == known; })) return true;
  return std::isupper(static_cast<unsigned char>(word.front())) && holds_word(note, word);
}

// A name that is a plain word ("pad", "type") may be a word of the message
// itself: it names the place only where the message says it as a name, after a
// naming word, quoted, or followed by its details, a colon or "'s".
bool said_as_name(const std::string& text, size_t at, size_t end, const std::string& note) {
  const char before = at == 0 ? '\0' : text[at - 1];
  const char after = end == text.size() ? '\0' : text[end];
  if ((before == '\'' || before == '"') && after == before) return true;
  if (after == ':' || text.compare(end, 2, " (") == 0 || text.compare(end, 2, "'s") == 0) return true;
  return is_naming_word(word_before(text, at), note);
}

// `name` stands in `text` as a word of its own or as the start of a derived
// name ("c" in "c_filter"), not inside another word ("x" in "axes").
bool names(const std::string& text, const std::string& name, const std::string& note) {
  if (name.empty()) return false;
  for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + 1)) {
    const size_t end = at + name.size();
    const bool starts = at == 0 || !is_name_char(text[at - 1]) || !is_name_char(name.front());
    const bool ends = end == text.size() || !std::isalnum(static_cast<unsigned char>(text[end])) ||
                      !is_name_char(name.back());
    if (starts && ends && (!is_word(name) || said_as_name(text, at, end, note))) return true;
  }
  return false;
}

bool already_named(const py::handle& value, const Place& place) {
  std::vector<std::string> texts = {message_bytes(py::str(value))};
  for (const auto& note : py::getattr(value, "__notes__", py::list())) texts.push_back(message_bytes(py::str(note)));
  for (const auto& text : texts) {
    for (const auto& name : place.names) {
      if (names(text, name, place.note)) return true;
    }
  }
  return false;
}

// Errors whose one argument is their message; a key error's is its key, an
// OSError's and a codec error's are fields of their own.
bool message_is_argument(const py::handle& value) {
  static PyObject* const kinds[] = {PyExc_ValueError,     PyExc_TypeError,         PyExc_IndexError,
                                    PyExc_AttributeError, PyExc_AssertionError,    PyExc_OverflowError,
                                    PyExc_RuntimeError,   PyExc_ZeroDivisionError, PyExc_NotImplementedError};
  const auto* type = reinterpret_cast<PyObject*>(Py_TYPE(value.ptr()));
  if (std::find(std::begin(kinds), std::end(kinds), type) == std::end(kinds)) return false;
  const py::tuple args = value.attr("args");
  return args.size() == 1 && PyUnicode_Check(args[0].ptr());
}

}  // namespace

void say_place(py::error_already_set& error, const Place& place) {
  if (place.note.empty() || !error.matches(PyExc_Exception)) return;
  const py::object value = error.value();
  try {
    if (!message_is_argument(value)) return note_place(error, place);
    if (py::hasattr(value, kPlaced) || (place.left_to_caller && place.left_to_caller(value))) return;
    py::setattr(value, kPlaced, py::bool_(true));
    if (already_named(value, place)) return;
    const std::string message = message_bytes(value.attr("args")[py::int_(0)]);
    value.attr("args") = py::make_tuple(message_text(message + " (" + place.note + ")"));
  } catch (py::error_already_set&) {
    // As in note_place: an error whose text cannot be read goes on as it came.
  }
}

void note_place(py::error_already_set& error, const Place& place) {
  if (place.note.empty() || !error.matches(PyExc_Exception)) return;
  const py::object value = error.value();
  try {
    if (py::hasattr(value, kPlaced) || (place.left_to_caller && place.left_to_caller(value))) return;
    py::setattr(value, kPlaced, py::bool_(true));
    if (!already_named(value, place)) add_note(value, place.note);
  } catch (py::error_already_set&) {
    // An error whose text cannot be read, or one raised with memory exhausted,
    // goes on as it came.
  }
}

}  // namespace zk
