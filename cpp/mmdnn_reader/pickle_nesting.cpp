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
enum class Role { kNone, kMake, kKeepFirst, kSame, kDuplicate, kMark, kPut, kMemoize, kGet, kStop };

struct Opcode {
  bool known = false;
  Role role = Role::kNone;
  int64_t argument = 0;   // pickletools' `n`: a byte count, or how the length is found
  bool two_lines = false;  // GLOBAL and INST name a module and a name
  size_t below_mark = 0;   // entries popped beneath a mark (APPENDS's list)
  bool to_mark = false;    // pops everything down to the last mark
  size_t popped = 0;       // entries popped when there is no mark
};

Role role_of(const std::string& name, size_t pushed) {
  static const std::map<std::string, Role> roles{
      {"APPEND", Role::kKeepFirst}, {"APPENDS", Role::kKeepFirst}, {"SETITEM", Role::kKeepFirst},
      {"SETITEMS", Role::kKeepFirst}, {"ADDITEMS", Role::kKeepFirst}, {"BUILD", Role::kKeepFirst},
      {"DUP", Role::kDuplicate},      {"READONLY_BUFFER", Role::kSame}, {"MARK", Role::kMark},
      {"PUT", Role::kPut},            {"BINPUT", Role::kPut},           {"LONG_BINPUT", Role::kPut},
      {"MEMOIZE", Role::kMemoize},    {"GET", Role::kGet},              {"BINGET", Role::kGet},
      {"LONG_BINGET", Role::kGet},    {"STOP", Role::kStop}};
  const auto found = roles.find(name);
  if (found != roles.end()) return found->second;
  return pushed > 0 ? Role::kMake : Role::kNone;
}

const std::array<Opcode, 256>& opcodes() {
  static const std::array<Opcode, 256> table = [] {
    std::array<Opcode, 256> built{};
    const py::module_ tools = import("pickletools");
    const py::object mark = tools.attr("markobject");
    const py::object ord = import("builtins").attr("ord");
    for (const auto& opcode : tools.attr("opcodes")) {
      Opcode entry;
      entry.known = true;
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
      entry.role = role_of(opcode.attr("name").cast<std::string>(), py::len(opcode.attr("stack_after")));
      built[ord(opcode.attr("code")).cast<size_t>()] = entry;
    }
    return built;
  }();
  return table;
}

// One stack entry: how deep it nests, and its identity once it is memoized or
// duplicated, so that a later change of the object reaches every copy.
struct Entry {
  int64_t depth = 0;
  int64_t id = -1;
  bool mark = false;
};

class Scan {
 public:
  Scan(const std::string& path, uint64_t start) : file_(path, std::ios::binary) {
    file_.seekg(static_cast<std::streamoff>(start));
  }

  // The deepest nesting the pickle builds; stops where the unpickler would fail.
  int64_t deepest() {
    int64_t deepest = 0;
    while (true) {
      const int code = file_.get();
      if (code == EOF) break;
      const Opcode& opcode = opcodes()[static_cast<size_t>(code)];
      if (!opcode.known) break;
      const std::optional<uint64_t> argument = read_argument(opcode);
      if (!argument || !step(opcode, *argument)) break;
      // Every step that deepens an object leaves it on top.
      if (!stack_.empty()) deepest = std::max(deepest, stack_.back().depth);
      if (deepest > kMaxPickleNesting) break;
    }
    return deepest;
  }

 private:
  std::optional<uint64_t> little_endian(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) {
      const int byte = file_.get();
      if (byte == EOF) return std::nullopt;
      value |= static_cast<uint64_t>(byte) << (8 * i);
    }
    return value;
  }

  std::optional<std::string> line() {
    std::string text;
    if (!std::getline(file_, text)) return std::nullopt;
    return text;
  }

  bool skip(uint64_t bytes) {
    file_.ignore(static_cast<std::streamsize>(std::min<uint64_t>(bytes, INT64_MAX)));
    return static_cast<uint64_t>(file_.gcount()) == bytes;
  }

  // The argument's value where it is a number (memo keys), else 0; nullopt
  // when the file ends inside it.
  std::optional<uint64_t> read_argument(const Opcode& opcode) {
    const int64_t n = opcode.argument;
    if (n > 0 && n <= 8) return little_endian(static_cast<size_t>(n));
    if (n == -1) {
      const std::optional<std::string> text = line();
      if (!text || (opcode.two_lines && !line())) return std::nullopt;
      return static_cast<uint64_t>(std::strtoull(text->c_str(), nullptr, 10));
    }
    if (n < -1) {
      static const std::map<int64_t, size_t> length_bytes{{-2, 1}, {-3, 4}, {-4, 4}, {-5, 8}};
      const std::optional<uint64_t> length = little_endian(length_bytes.at(n));
      if (!length || (n == -3 && (*length >> 31) != 0) || !skip(*length)) return std::nullopt;
    }
    return 0;
  }

  std::optional<Entry> pop() {
    if (stack_.empty() || stack_.back().mark) return std::nullopt;
    Entry top = stack_.back();
    stack_.pop_back();
    return top;
  }

  int64_t identity(Entry& entry) {
    if (entry.id < 0) {
      entry.id = static_cast<int64_t>(shared_.size());
      shared_.push_back(entry.depth);
    }
    return entry.id;
  }

  // False where the unpickler would fail, or at STOP.
  bool step(const Opcode& opcode, uint64_t argument) {
    std::vector<Entry> popped;
    if (opcode.to_mark) {
      while (!stack_.empty() && !stack_.back().mark) popped.push_back(*pop());
      if (stack_.empty()) return false;
      stack_.pop_back();
    }
    for (size_t i = 0; i < opcode.popped + opcode.below_mark; ++i) {
      const std::optional<Entry> entry = pop();
      if (!entry) return false;
      popped.push_back(*entry);
    }
    // `popped` runs from the top of the stack down.
    int64_t inner = 0;
    switch (opcode.role) {
      case Role::kNone:
        return true;
      case Role::kStop:
        return false;
      case Role::kMark:
        stack_.push_back(Entry{0, -1, true});
        return true;
      case Role::kMake:
        for (const Entry& entry : popped) inner = std::max(inner, entry.depth);
        stack_.push_back(Entry{inner + 1, -1, false});
        return true;
      case Role::kSame:
        stack_.push_back(popped.front());
        return true;
      case Role::kKeepFirst: {
        Entry container = popped.back();
        for (size_t i = 0; i + 1 < popped.size(); ++i) inner = std::max(inner, popped[i].depth + 1);
        container.depth = std::max(container.depth, inner);
        if (container.id >= 0) shared_[container.id] = std::max(shared_[container.id], container.depth);
        stack_.push_back(container);
        return true;
      }
      case Role::kDuplicate: {
        Entry entry = popped.front();
        identity(entry);
        stack_.push_back(entry);
        stack_.push_back(entry);
        return true;
      }
      case Role::kMemoize:
        stack_.push_back(popped.front());
        argument = memo_.size();
        [[fallthrough]];
      case Role::kPut:
        if (stack_.empty() || stack_.back().mark) return false;
        memo_[argument] = identity(stack_.back());
        return true;
      case Role::kGet: {
        const auto found = memo_.find(argument);
        if (found == memo_.end()) return false;
        stack_.push_back(Entry{shared_[found->second], found->second, false});
        return true;
      }
    }
    return false;
  }

  std::ifstream file_;
  std::vector<Entry> stack_;
  std::vector<int64_t> shared_;
  std::map<uint64_t, int64_t> memo_;
};

}  // namespace

void check_pickle_nesting(const std::string& path, uint64_t start) {
  if (Scan(path, start).deepest() > kMaxPickleNesting) {
    raise_value_error("Weight file " + path + " nests its containers deeper than " +
                      std::to_string(kMaxPickleNesting) + " levels: no weight file needs that, so it is not read");
  }
}

}  // namespace zk::mmdnn_reader
