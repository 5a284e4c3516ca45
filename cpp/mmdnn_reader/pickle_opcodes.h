// Pickle opcodes as pickletools describes them, and the weight file's bytes
// read as Python's unpickler reads them.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <optional>
#include <string>

#include "core/python.h"

namespace zk::mmdnn_reader {

// What an opcode does to the unpickler's stack.
enum class Role { kNone, kMake, kKeepFirst, kSame, kDuplicate, kMark, kPop, kPut, kMemoize, kGet, kFrame, kStop };

// What the scan checks of an opcode's values before it runs: sets, integers
// (binary or as text) and dictionary keys (SETITEM's, or those above the MARK
// of SETITEMS and DICT).
enum class Held : uint8_t { kAny, kSet, kBinaryInteger, kTextInteger, kKey, kKeysAboveMark };

// How the unpickler makes text of an opcode's argument.
enum class TextForm : uint8_t { kNone, kUtf8, kRawUnicodeEscape, kQuoted, kEightBit };

// Text in the weight file: where its bytes lie and how they are decoded.
struct TextSpan {
  uint64_t offset = 0;
  uint64_t length = 0;
  TextForm form = TextForm::kNone;
};

struct Opcode {
  bool known = false;
  std::string name;
  Role role = Role::kNone;
  int64_t argument = 0;    // pickletools' `n`: a byte count, or how the length is found
  bool two_lines = false;  // GLOBAL and INST name a module and a name
  size_t below_mark = 0;   // entries popped beneath a mark (APPENDS's list)
  bool to_mark = false;    // pops everything down to the last mark
  size_t popped = 0;       // entries popped when there is no mark
  TextForm text = TextForm::kNone;  // the text it pushes, if any
  // What a text or bytes value it pushes takes in numpy's array of it, per byte
  // of its argument (4 for text, numpy's characters): 0 for other values.
  int64_t data_width = 0;
  Held held = Held::kAny;
  bool dictionary = false;          // pushes a dict
  bool calls = false;               // calls the deepest entry it pops
  // Runs a callable the pickle names: a call (INST's too) or BUILD's __setstate__.
  bool runs = false;
};

// The opcode table, by code.
const std::array<Opcode, 256>& opcodes();

// The weight file's bytes from the pickle's start, with the offset reached.
class PickleBytes {
 public:
  PickleBytes(const std::string& path, uint64_t start);

  uint64_t offset() const { return offset_; }
  uint64_t left() const { return end_ > offset_ ? end_ - offset_ : 0; }
  int next();
  std::optional<uint64_t> little_endian(size_t bytes);
  // One line with its '\n'; nullopt when the file ends before the '\n', which
  // the unpickler refuses.
  std::optional<std::string> line();
  bool skip(uint64_t bytes);

 private:
  std::ifstream file_;
  uint64_t offset_ = 0;
  uint64_t end_ = 0;
};

// The text `span` holds in the file at `path`, decoded as the unpickler
// decodes it (8-bit strings as latin-1); nullopt when it does not decode.
std::optional<py::str> text_at(const std::string& path, const TextSpan& span);

// A memo key written as text, read as the unpickler reads it; nullopt unless a
// number of 0 or more.
std::optional<uint64_t> text_key(const std::string& text);

// What the UnicodeDecodeError `error` says of text whose first byte lies at
// `offset` in the file: "does not decode as utf-8 at byte 101 (0xff): invalid
// start byte".
std::string undecodable(const py::handle& error, uint64_t offset);

// False when `text`, an INT or LONG argument, is an integer wider than 64 bits
// as the unpickler reads it (base 0, LONG's final 'L' dropped); text that is no
// integer, which the unpickler refuses itself, counts as fitting.
bool text_integer_fits(std::string text);

// What undecodable says of `text`, decoded as the unpickler decodes a global's
// module and name (strict UTF-8), from `offset` in the file; nullopt when it decodes.
std::optional<std::string> undecodable_name(const std::string& text, uint64_t offset);

}  // namespace zk::mmdnn_reader
