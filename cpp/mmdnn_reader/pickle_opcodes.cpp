/*
 * Builds the opcode table from pickletools and supplies the helpers that a scan of a weight pickle
 * uses: reading the file's bytes, and decoding text, memo keys, integers and global names as the
 * unpickler would. opcodes() derives each entry's stack effect, text form, data width, checked
 * values and call flags from the opcode's name and its pickletools description, once per process.
 * PickleBytes keeps its offset in step with every byte it consumes, so messages can name byte
 * positions. Decoding errors are cleared and turned into nullopt, except in undecodable_name,
 * which rethrows any error other than UnicodeDecodeError.
 */
#include "mmdnn_reader/pickle_opcodes.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace zk::mmdnn_reader {
namespace {

// What `table` holds for an opcode's name, `otherwise` for one it does not name.
template <typename Value>
Value looked_up(const std::map<std::string, Value>& table, const std::string& name, Value otherwise) {
  const auto found = table.find(name);
  return found == table.end() ? otherwise : found->second;
}

Role role_of(const std::string& name, size_t pushed) {
  static const std::map<std::string, Role> roles{
      {"APPEND", Role::kKeepFirst}, {"APPENDS", Role::kKeepFirst}, {"SETITEM", Role::kKeepFirst},
      {"SETITEMS", Role::kKeepFirst}, {"ADDITEMS", Role::kKeepFirst}, {"BUILD", Role::kKeepFirst},
      {"DUP", Role::kDuplicate},      {"READONLY_BUFFER", Role::kSame}, {"MARK", Role::kMark},
      {"POP", Role::kPop},            {"PUT", Role::kPut},              {"BINPUT", Role::kPut},
      {"LONG_BINPUT", Role::kPut},    {"MEMOIZE", Role::kMemoize},      {"GET", Role::kGet},
      {"BINGET", Role::kGet},         {"LONG_BINGET", Role::kGet},      {"FRAME", Role::kFrame},
      {"STOP", Role::kStop}};
  // Opcodes not named in the table make a new object when they push anything, and otherwise leave
  // the stack as it is.
  return looked_up(roles, name, pushed > 0 ? Role::kMake : Role::kNone);
}

TextForm text_of(const std::string& name) {
  static const std::map<std::string, TextForm> forms{
      {"UNICODE", TextForm::kRawUnicodeEscape}, {"BINUNICODE", TextForm::kUtf8},
      {"SHORT_BINUNICODE", TextForm::kUtf8},    {"BINUNICODE8", TextForm::kUtf8},
      {"STRING", TextForm::kQuoted},            {"BINSTRING", TextForm::kEightBit},
      {"SHORT_BINSTRING", TextForm::kEightBit}};
  return looked_up(forms, name, TextForm::kNone);
}

Held held_of(const std::string& name) {
  static const std::map<std::string, Held> held{
      {"EMPTY_SET", Held::kSet},     {"ADDITEMS", Held::kSet},           {"FROZENSET", Held::kSet},
      {"LONG1", Held::kBinaryInteger}, {"LONG4", Held::kBinaryInteger},  {"INT", Held::kTextInteger},
      {"LONG", Held::kTextInteger},  {"SETITEM", Held::kKey},            {"SETITEMS", Held::kKeysAboveMark},
      {"DICT", Held::kKeysAboveMark}};
  return looked_up(held, name, Held::kAny);
}

}  // namespace

const std::array<Opcode, 256>& opcodes() {
  static const std::array<Opcode, 256> table = [] {
    std::array<Opcode, 256> built{};
    const py::module_ tools = import("pickletools");
    const py::object mark = tools.attr("markobject");
    const py::object ord = import("builtins").attr("ord");
    for (const auto& opcode : tools.attr("opcodes")) {
      Opcode entry;
      entry.known = true;
      entry.name = opcode.attr("name").cast<std::string>();
      const py::object argument = opcode.attr("arg");
      if (!argument.is_none()) {
        entry.argument = argument.attr("n").cast<int64_t>();
        entry.two_lines = argument.attr("name").cast<std::string>() == "stringnl_noescape_pair";
      }
      const py::list before = opcode.attr("stack_before");
      for (size_t i = 0; i < py::len(before); ++i) {
        if (before[i].ptr() == mark.ptr()) {
          entry.to_mark = true;
          entry.below_mark = i;
        }
      }
      if (!entry.to_mark) entry.popped = py::len(before);
      entry.role = role_of(entry.name, py::len(opcode.attr("stack_after")));
      entry.text = text_of(entry.name);
      // Matches BINBYTES, SHORT_BINBYTES and BINBYTES8 by name, plus BYTEARRAY8.
      const bool bytes = entry.name.find("BYTES") != std::string::npos || entry.name == "BYTEARRAY8";
      // Text opcodes count 4 per argument byte, bytes opcodes 1, and all others 0: BINUNICODE
      // gives 4, SHORT_BINBYTES 1 and BININT 0.
      entry.data_width = entry.text != TextForm::kNone ? 4 : bytes ? 1 : 0;
      entry.held = held_of(entry.name);
      entry.dictionary = entry.name == "EMPTY_DICT" || entry.name == "DICT";
      entry.calls = entry.name == "REDUCE" || entry.name == "NEWOBJ" || entry.name == "NEWOBJ_EX" || entry.name == "OBJ";
      // INST calls the class it names, and BUILD may call __setstate__, so both run code even
      // though only the four call opcodes count as `calls`.
      entry.runs = entry.calls || entry.name == "INST" || entry.name == "BUILD";
      built[ord(opcode.attr("code")).cast<size_t>()] = entry;
    }
    return built;
  }();
  return table;
}

PickleBytes::PickleBytes(const std::string& path, uint64_t start) : file_(path, std::ios::binary) {
  file_.seekg(0, std::ios::end);
  end_ = static_cast<uint64_t>(std::max<std::streamoff>(file_.tellg(), 0));
  file_.seekg(static_cast<std::streamoff>(start));
  offset_ = start;
}

int PickleBytes::next() {
  const int byte = file_.get();
  if (byte != EOF) ++offset_;
  return byte;
}

std::optional<uint64_t> PickleBytes::little_endian(size_t bytes) {
  uint64_t value = 0;
  for (size_t i = 0; i < bytes; ++i) {
    const int byte = next();
    if (byte == EOF) return std::nullopt;
    value |= static_cast<uint64_t>(byte) << (8 * i);
  }
  return value;
}

std::optional<std::string> PickleBytes::line() {
  std::string text;
  if (!std::getline(file_, text)) return std::nullopt;
  offset_ += text.size();
  // eof here means the last line had no '\n'. The bytes consumed still count in the offset.
  if (file_.eof()) return std::nullopt;
  ++offset_;
  return text + '\n';
}

bool PickleBytes::skip(uint64_t bytes) {
  if (bytes > left()) return false;
  // left() is checked first, so the seek stays within the file.
  file_.seekg(static_cast<std::streamoff>(offset_ + bytes));
  offset_ += bytes;
  return true;
}

std::optional<py::str> text_at(const std::string& path, const TextSpan& span) {
  // The span is read from the file again, and a short read gives nullopt.
  std::string bytes(span.length, '\0');
  std::ifstream file(path, std::ios::binary);
  file.seekg(static_cast<std::streamoff>(span.offset));
  if (!file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
  PyObject* text = nullptr;
  switch (span.form) {
    case TextForm::kNone:
      return std::nullopt;
    case TextForm::kUtf8:
      text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "surrogatepass");
      break;
    case TextForm::kRawUnicodeEscape:
      text = PyUnicode_DecodeRawUnicodeEscape(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
      break;
    case TextForm::kEightBit:
      text = PyUnicode_DecodeLatin1(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), nullptr);
      break;
    case TextForm::kQuoted: {
      // Between its quotes, with Python 2's string escapes.
      const bool quoted = bytes.size() >= 2 && bytes.front() == bytes.back() && (bytes[0] == '\'' || bytes[0] == '"');
      if (!quoted) return std::nullopt;
      PyObject* unescaped =
          PyBytes_DecodeEscape(bytes.data() + 1, static_cast<Py_ssize_t>(bytes.size() - 2), nullptr, 0, nullptr);
      if (unescaped != nullptr) {
        // The unescaped bytes become text one byte per character.
        text = PyUnicode_DecodeLatin1(PyBytes_AS_STRING(unescaped), PyBytes_GET_SIZE(unescaped), nullptr);
        Py_DECREF(unescaped);
      }
      break;
    }
  }
  // Any decoding failure, including a failed unescape above, ends here with its Python error
  // cleared.
  if (text == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  return py::reinterpret_steal<py::str>(text);
}

// The unpickler reads a text key with PyLong_FromString in base 10, which
// takes signs, blanks and underscores between digits.
std::optional<uint64_t> text_key(const std::string& text) {
  PyObject* number = PyLong_FromString(text.c_str(), nullptr, 10);
  if (number == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  const Py_ssize_t key = PyLong_AsSsize_t(number);
  Py_DECREF(number);
  if (key < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(key);
}

bool text_integer_fits(std::string text) {
  if (!text.empty() && text.back() == 'L') text.pop_back();
  // Base 0 takes prefixes such as 0x and underscores. For example, "123L" becomes 123 and fits,
  // while 2^63 sets overflow and does not.
  PyObject* number = PyLong_FromString(text.c_str(), nullptr, 0);
  if (number == nullptr) {
    PyErr_Clear();
    // Text that is not an integer counts as fitting, as the declaration says.
    return true;
  }
  int overflow = 0;
  PyLong_AsLongLongAndOverflow(number, &overflow);
  Py_DECREF(number);
  return overflow == 0;
}

std::string undecodable(const py::handle& error, uint64_t offset) {
  const auto start = error.attr("start").cast<uint64_t>();
  const std::string bytes = error.attr("object").cast<std::string>();
  // " (0xff)" is 7 characters plus the terminator, so 8 bytes hold it.
  char shown[8] = "";
  // The bad byte is shown only when `start` lies within the object.
  if (start < bytes.size()) std::snprintf(shown, sizeof(shown), " (0x%02x)", static_cast<unsigned char>(bytes[start]));
  // `start` is relative to the decoded bytes, so adding `offset` gives the byte's position in the
  // file.
  return "does not decode as " + error.attr("encoding").cast<std::string>() + " at byte " +
         std::to_string(offset + start) + shown + ": " + error.attr("reason").cast<std::string>();
}

std::optional<std::string> undecodable_name(const std::string& text, uint64_t offset) {
  PyObject* name = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
  if (name != nullptr) {
    Py_DECREF(name);
    return std::nullopt;
  }
  // Takes the pending Python error, so it is cleared from the interpreter.
  py::error_already_set error;
  // Errors other than a decode failure, such as running out of memory, propagate.
  if (!error.matches(PyExc_UnicodeDecodeError)) throw std::move(error);
  return undecodable(error.value(), offset);
}

}  // namespace zk::mmdnn_reader
