/*
 * Follows a weight pickle opcode by opcode without running any of them. It keeps a stack that
 * records only how deeply each entry nests, and a memo that maps keys to shared identities.
 * opcodes() turns pickletools' descriptions into a table indexed by code, PickleBytes reads each
 * opcode's argument, and Scan::step replays the opcode's effect on the stack. Objects that are
 * memoized or duplicated get a slot in shared_, so filling one copy of a container deepens every
 * copy. The scan raises a ValueError when the top entry nests past kMaxPickleNesting, when the
 * pickle cannot be followed to STOP, or when a memo key is not below the number of stores.
 */
#include "mmdnn_reader/pickle_nesting.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <map>
#include <optional>
#include <vector>

#include "core/errors.h"
#include "core/python.h"

namespace zk::mmdnn_reader {
namespace {

// What an opcode does to the unpickler's stack, as pickletools describes it.
enum class Role { kNone, kMake, kKeepFirst, kSame, kDuplicate, kMark, kPop, kPut, kMemoize, kGet, kFrame, kStop };

// One opcode as the scan sees it, filled from its pickletools description by opcodes(); a default
// entry (known false) marks a byte that is no opcode.
struct Opcode {
  bool known = false;
  std::string name;
  Role role = Role::kNone;
  int64_t argument = 0;    // pickletools' `n`: a byte count, or how the length is found
  bool two_lines = false;  // GLOBAL and INST name a module and a name
  size_t below_mark = 0;   // entries popped beneath a mark (APPENDS's list)
  bool to_mark = false;    // pops everything down to the last mark
  size_t popped = 0;       // entries popped when there is no mark
};

// Opcodes not in the table are classed by `pushed`, the length of their stack_after: any that push
// make a new object (EMPTY_LIST pushes one, so it is kMake), and those that push nothing leave the
// stack as it is.
Role role_of(const std::string& name, size_t pushed) {
  static const std::map<std::string, Role> roles{
      {"APPEND", Role::kKeepFirst}, {"APPENDS", Role::kKeepFirst}, {"SETITEM", Role::kKeepFirst},
      {"SETITEMS", Role::kKeepFirst}, {"ADDITEMS", Role::kKeepFirst}, {"BUILD", Role::kKeepFirst},
      {"DUP", Role::kDuplicate},      {"READONLY_BUFFER", Role::kSame}, {"MARK", Role::kMark},
      {"POP", Role::kPop},            {"PUT", Role::kPut},              {"BINPUT", Role::kPut},
      {"LONG_BINPUT", Role::kPut},    {"MEMOIZE", Role::kMemoize},      {"GET", Role::kGet},
      {"BINGET", Role::kGet},         {"LONG_BINGET", Role::kGet},      {"FRAME", Role::kFrame},
      {"STOP", Role::kStop}};
  const auto found = roles.find(name);
  if (found != roles.end()) return found->second;
  return pushed > 0 ? Role::kMake : Role::kNone;
}

// Built once, on the first call, by asking Python's pickletools; every index that pickletools
// gives no opcode for keeps known == false.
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
      // With no argument, `argument` stays 0 and read_argument reads nothing.
      if (!argument.is_none()) {
        // In pickletools, n > 0 is a fixed byte count, -1 means up to a newline, and -2 to -5 mean
        // a length read from the next 1, 4 (signed), 4 or 8 bytes.
        entry.argument = argument.attr("n").cast<int64_t>();
        entry.two_lines = argument.attr("name").cast<std::string>() == "stringnl_noescape_pair";
      }
      const py::list before = opcode.attr("stack_before");
      for (size_t i = 0; i < py::len(before); ++i) {
        // Compared by identity with pickletools' markobject. The index of the mark is the number
        // of entries beneath it: APPENDS's stack_before is [list, mark, slice], so below_mark is
        // 1.
        if (before[i].ptr() == mark.ptr()) {
          entry.to_mark = true;
          entry.below_mark = i;
        }
      }
      // With a mark, the entries above it are popped by the scan's to_mark loop, so only the count
      // beneath the mark is kept.
      if (!entry.to_mark) entry.popped = py::len(before);
      entry.role = role_of(entry.name, py::len(opcode.attr("stack_after")));
      // `code` is a one-character string, and ord gives the byte that indexes the table.
      built[ord(opcode.attr("code")).cast<size_t>()] = entry;
    }
    return built;
  }();
  return table;
}

// The weight file's bytes from the pickle's start, with the offset reached.
class PickleBytes {
 public:
  PickleBytes(const std::string& path, uint64_t start) : file_(path, std::ios::binary) {
    file_.seekg(0, std::ios::end);
    // tellg gives -1 when the file did not open; clamping it to 0 makes left() report nothing to
    // read.
    end_ = static_cast<uint64_t>(std::max<std::streamoff>(file_.tellg(), 0));
    file_.seekg(static_cast<std::streamoff>(start));
    offset_ = start;
  }

  uint64_t offset() const { return offset_; }
  uint64_t left() const { return end_ > offset_ ? end_ - offset_ : 0; }

  int next() {
    const int byte = file_.get();
    if (byte != EOF) ++offset_;
    return byte;
  }

  // Byte i carries weight 256^i, so the bytes 0x10 0x01 give 0x0110 = 272. Bytes read before a
  // short read still advance the offset.
  std::optional<uint64_t> little_endian(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      const int byte = next();
      if (byte == EOF) return std::nullopt;
      value |= static_cast<uint64_t>(byte) << (8 * i);
    }
    return value;
  }

  // One line with its '\n'; nullopt when the file ends before the '\n', which
  // the unpickler refuses.
  std::optional<std::string> line() {
    std::string text;
    // getline consumes the '\n' without storing it, so the offset adds it back separately below.
    // eof is set only when no '\n' was found.
    if (!std::getline(file_, text)) return std::nullopt;
    offset_ += text.size();
    if (file_.eof()) return std::nullopt;
    ++offset_;
    return text + '\n';
  }

  bool skip(uint64_t bytes) {
    // Checked against the size measured at construction, so a length that is too large fails here
    // instead of seeking past the end.
    if (bytes > left()) return false;
    file_.seekg(static_cast<std::streamoff>(offset_ + bytes));
    offset_ += bytes;
    return true;
  }

 private:
  std::ifstream file_;
  uint64_t offset_ = 0;
  uint64_t end_ = 0;
};

// A memo key written as text: the unpickler reads it with PyLong_FromString in
// base 10, which takes signs, blanks and underscores between digits.
std::optional<uint64_t> text_key(const std::string& text) {
  PyObject* number = PyLong_FromString(text.c_str(), nullptr, 10);
  if (number == nullptr) {
    PyErr_Clear();
    return std::nullopt;
  }
  // Overflow gives -1 with an error set, and a negative key is refused as well; clearing a pending
  // error in both cases keeps the interpreter's error state empty.
  const Py_ssize_t key = PyLong_AsSsize_t(number);
  Py_DECREF(number);
  if (key < 0) {
    PyErr_Clear();
    return std::nullopt;
  }
  return static_cast<uint64_t>(key);
}

// One stack entry: how deep it nests, and its identity once it is memoized or
// duplicated, so that a later change of the object reaches every copy.
struct Entry {
  // id stays -1 until the entry needs an identity, which then indexes shared_. depth is 1 for an
  // object built from nothing, and one more than its deepest part otherwise.
  int64_t id = -1;
  int32_t depth = 0;
  bool mark = false;
};

class Scan {
 public:
  Scan(const std::string& path, uint64_t start) : path_(path), bytes_(path, start) {}

  // Follows the pickle to its STOP opcode, refusing it on the way.
  void run() {
    while (true) {
      at_ = bytes_.offset();
      const int code = bytes_.next();
      // at_ is where the missing opcode would start, which is the number of bytes consumed so far.
      if (code == EOF) refuse("its pickle ends at byte " + std::to_string(at_) + " without its STOP opcode");
      const Opcode& opcode = opcodes()[static_cast<size_t>(code)];
      if (!opcode.known) {
        refuse("byte " + std::to_string(at_) + " holds " + std::to_string(code) + ", which is no pickle opcode");
      }
      const uint64_t argument = read_argument(opcode);
      // STOP pops the pickle's result, and pop refuses when the stack holds only marks or nothing.
      if (opcode.role == Role::kStop) {
        pop(opcode);
        break;
      }
      step(opcode, argument);
      // Each step that deepens or pushes an entry leaves it on top, so checking the top entry
      // alone catches every excess.
      if (!stack_.empty() && stack_.back().depth > kMaxPickleNesting) {
        raise_value_error("Weight file " + path_ + " nests its containers deeper than " +
                          std::to_string(kMaxPickleNesting) + " levels: no weight file needs that, so it is not read");
      }
    }
    // memo_ is ordered, so rbegin holds the largest key. With three stores under the keys 0, 1 and
    // 5, key 5 >= 3 is refused.
    if (!memo_.empty() && memo_.rbegin()->first >= stores_) {
      refuse(largest_store_ + " stores memo entry " + std::to_string(memo_.rbegin()->first) +
             ", past the number of entries the pickle stores (" + std::to_string(stores_) + ")");
    }
  }

 private:
  [[noreturn]] void refuse(const std::string& what) const {
    raise_value_error("Weight file " + path_ + " cannot be read: " + what);
  }

  [[noreturn]] void refuse(const Opcode& opcode, const std::string& what) const {
    refuse(opcode.name + " at byte " + std::to_string(at_) + " " + what);
  }

  uint64_t number(const Opcode& opcode, std::optional<uint64_t> value) const {
    if (!value) refuse(opcode, "reads past the end of the file");
    return *value;
  }

  // The argument's value where it is a number (lengths, memo keys), else 0.
  uint64_t read_argument(const Opcode& opcode) {
    const int64_t n = opcode.argument;
    if (n > 0) {
      const uint64_t value = number(opcode, bytes_.little_endian(static_cast<size_t>(n)));
      // A FRAME's length only has to fit in the file. Its contents are not skipped, so the opcodes
      // inside it are read next.
      if (opcode.role == Role::kFrame && value > bytes_.left()) refuse(opcode, "reads past the end of the file");
      return value;
    }
    if (n == -1) {
      const std::optional<std::string> text = bytes_.line();
      // GLOBAL and INST read a second line, the name after the module.
      if (!text || (opcode.two_lines && !bytes_.line())) refuse(opcode, "reads past the end of the file");
      // Only memo keys are parsed; other text arguments are just consumed.
      if (opcode.role != Role::kPut && opcode.role != Role::kGet) return 0;
      const std::optional<uint64_t> key = text_key(*text);
      if (!key) refuse(opcode, "takes a memo key that is no number of 0 or more");
      return *key;
    }
    if (n < -1) {
      // The lengths are taken from 1, 4, 4 or 8 bytes for n = -2, -3, -4 and -5.
      static const std::map<int64_t, size_t> length_bytes{{-2, 1}, {-3, 4}, {-4, 4}, {-5, 8}};
      const uint64_t length = number(opcode, bytes_.little_endian(length_bytes.at(n)));
      // n == -3 is a signed 4-byte length, so a set top bit, as in 0x80000000, means the length is
      // negative.
      if (n == -3 && (length >> 31) != 0) refuse(opcode, "has a negative length");
      if (!bytes_.skip(length)) refuse(opcode, "reads past the end of the file");
    }
    return 0;
  }

  int32_t depth_of(const Entry& entry) const {
    // A shared entry may have been deepened through another copy, so the larger of its own depth
    // and its identity's depth counts.
    return entry.id < 0 ? entry.depth : std::max(entry.depth, shared_[static_cast<size_t>(entry.id)]);
  }

  Entry pop(const Opcode& opcode) {
    // A mark is not an object, so popping it here is refused.
    if (stack_.empty() || stack_.back().mark) refuse(opcode, "finds too few objects on the stack");
    Entry top = stack_.back();
    stack_.pop_back();
    // Refreshes the depth so that whatever consumes the entry sees changes made through other
    // copies.
    top.depth = depth_of(top);
    return top;
  }

  Entry& top(const Opcode& opcode) {
    if (stack_.empty() || stack_.back().mark) refuse(opcode, "finds too few objects on the stack");
    return stack_.back();
  }

  int64_t identity(Entry& entry) {
    if (entry.id < 0) {
      entry.id = static_cast<int64_t>(shared_.size());
      shared_.push_back(entry.depth);
    }
    return entry.id;
  }

  void store(const Opcode& opcode, uint64_t key) {
    ++stores_;
    // Remembers which opcode first stored the current largest key, for the error message in run().
    if (memo_.empty() || key > memo_.rbegin()->first) largest_store_ = opcode.name + " at byte " + std::to_string(at_);
    // The stored object stays on the stack; storing under a key again maps it to the new identity.
    memo_[key] = identity(top(opcode));
  }

  void step(const Opcode& opcode, uint64_t argument) {
    if (opcode.role == Role::kPop) {
      // The unpickler's POP takes a mark that lies on top.
      if (!stack_.empty() && stack_.back().mark) {
        stack_.pop_back();
      } else {
        pop(opcode);
      }
      return;
    }
    std::vector<Entry> popped;  // from the top of the stack down
    // Pops everything above the mark with refreshed depths, then the mark itself. `popped` lists
    // the top entry first.
    if (opcode.to_mark) {
      while (!stack_.empty() && !stack_.back().mark) popped.push_back(pop(opcode));
      if (stack_.empty()) refuse(opcode, "finds no MARK on the stack");
      stack_.pop_back();
      // SETITEMS takes key-value pairs, so an odd count leaves a key without its value.
      if (opcode.name == "SETITEMS" && popped.size() % 2 != 0) {
        refuse(opcode, "finds a key without its value above its MARK");
      }
    }
    // Then the fixed entries are popped: `popped` when there is no mark, or those beneath the
    // mark, such as APPENDS's list, which ends up last.
    for (size_t i = 0; i < opcode.popped + opcode.below_mark; ++i) popped.push_back(pop(opcode));
    int32_t inner = 0;
    switch (opcode.role) {
      case Role::kNone:
      case Role::kFrame:
      case Role::kPop:
      case Role::kStop:
        return;
      case Role::kMark:
        stack_.push_back(Entry{-1, 0, true});
        return;
      case Role::kMake:
        // One level above the deepest part: TUPLE2 of two depth-1 items gives 2, and an opcode
        // that pops nothing gives 1.
        for (const Entry& entry : popped) inner = std::max(inner, entry.depth);
        stack_.push_back(Entry{-1, inner + 1, false});
        return;
      case Role::kSame:
        stack_.push_back(popped.front());
        return;
      case Role::kKeepFirst: {
        // The deepest popped entry is the container (the list, dict, set or BUILD's object). Every
        // other popped entry goes one level inside it.
        Entry container = popped.back();
        for (size_t i = 0; i + 1 < popped.size(); ++i) inner = std::max(inner, popped[i].depth + 1);
        container.depth = std::max(container.depth, inner);
        // Writes the new depth back to the identity, so copies fetched from the memo or made by
        // DUP see it.
        if (container.id >= 0) shared_[container.id] = container.depth;
        stack_.push_back(container);
        return;
      }
      case Role::kDuplicate: {
        Entry entry = popped.front();
        // The identity is given before the two copies are pushed, so both copies share it.
        identity(entry);
        stack_.push_back(entry);
        stack_.push_back(entry);
        return;
      }
      case Role::kMemoize:
        stack_.push_back(popped.front());
        // MEMOIZE's key is the number of distinct keys stored so far, which is where a pickler
        // that numbers from 0 would put it.
        store(opcode, memo_.size());
        return;
      case Role::kPut:
        store(opcode, argument);
        return;
      case Role::kGet: {
        const auto found = memo_.find(argument);
        if (found == memo_.end()) {
          refuse(opcode, "fetches memo entry " + std::to_string(argument) + ", which no opcode stored");
        }
        // The fetched copy shares the identity and starts at that identity's current depth.
        stack_.push_back(Entry{found->second, shared_[static_cast<size_t>(found->second)], false});
        return;
      }
    }
  }

  std::string path_;
  PickleBytes bytes_;
  uint64_t at_ = 0;  // where the opcode being read starts
  std::vector<Entry> stack_;
  // Indexed by Entry::id: the latest depth of each memoized or duplicated object.
  std::vector<int32_t> shared_;
  // Memo key to identity in shared_.
  std::map<uint64_t, int64_t> memo_;
  // How many PUT, BINPUT, LONG_BINPUT and MEMOIZE opcodes ran, counting repeated keys.
  uint64_t stores_ = 0;
  std::string largest_store_;  // the opcode that stored the largest memo key
};

}  // namespace

void check_weight_pickle(const std::string& path, uint64_t start) { Scan(path, start).run(); }

}  // namespace zk::mmdnn_reader
