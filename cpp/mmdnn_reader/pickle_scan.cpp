#include "mmdnn_reader/pickle_scan.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>

#include "core/errors.h"
#include "mmdnn_reader/pickle_opcodes.h"
#include "mmdnn_reader/pickle_place.h"

namespace zk::mmdnn_reader {
namespace {

int64_t saturating_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

enum class Named : uint8_t { kOther, kOrderedDict, kScalar };

// One stack entry: how deep it nests, how many values a walk through it meets,
// what the place needs of it, and its identity once it is memoized or
// duplicated, so that a later change of the object reaches every copy.
struct Entry {
  int64_t id = -1;
  int64_t values = 1;
  // What numpy takes for the text and bytes met on the walk, short of a
  // dictionary's: its values are weights of their own, never one array.
  int64_t data = 0;
  // What a call given the object walks and copies at most: the values of
  // its lists and tuples, and its text and bytes, a byte a byte. A call only
  // refers to a dictionary's values and to what an object made by a call or
  // filled by BUILD holds; such an object carries the text and bytes it was
  // made from, which it may be a copy of.
  int64_t walked = 1;
  int64_t copied = 0;
  int32_t depth = 0;
  bool mark = false;
  bool dictionary = false;
  bool empty = false;  // a dictionary that holds nothing yet
  Named named = Named::kOther;  // the global it is
  bool global = false;  // made by GLOBAL or STACK_GLOBAL
  bool held = false;   // put inside another object
  TextSpan text;
};

// The globals the scan tells apart: OrderedDict makes dictionaries, and
// numpy's scalar of an object type gives back the object it is given.
struct NamedGlobal {
  const char* module;
  const char* name;
  Named named;
};

constexpr NamedGlobal kNamedGlobals[] = {{"collections", "OrderedDict", Named::kOrderedDict},
                                         {"numpy.core.multiarray", "scalar", Named::kScalar},
                                         {"numpy._core.multiarray", "scalar", Named::kScalar}};

class Scan {
 public:
  // `budget` bounds the values; without it, nothing is counted against a bound.
  Scan(const std::string& path, uint64_t start, const importing::ImportBudget* budget)
      : path_(path), start_(start), bytes_(path, start), budget_(budget) {}

  // Follows the pickle to its STOP opcode, refusing it on the way. With
  // `stop`, only to the opcode that ends at `stop` or past it, which it gives
  // as it stands before it runs.
  std::optional<ReachedOpcode> run(std::optional<uint64_t> stop = std::nullopt) {
    while (true) {
      at_ = bytes_.offset();
      const int code = bytes_.next();
      if (code == EOF) refuse("its pickle ends at byte " + std::to_string(at_) + " without its STOP opcode");
      const Opcode& opcode = opcodes()[static_cast<size_t>(code)];
      if (!opcode.known) {
        refuse("byte " + std::to_string(at_) + " holds " + std::to_string(code) + ", which is no pickle opcode");
      }
      const uint64_t argument = read_argument(opcode);
      keep_to_frames(opcode, argument);
      if (stop && bytes_.offset() >= *stop) {
        return ReachedOpcode{place(), opcode.name, at_, opcode.text == TextForm::kNone ? TextSpan{} : text_};
      }
      if (opcode.role == Role::kStop) {
        pop(opcode);
        break;
      }
      check_held(opcode);
      step(opcode, argument);
      check(opcode);
    }
    check_memo_keys();
    return std::nullopt;
  }

  ScannedPickle scanned() const { return ScannedPickle{frames_}; }

 private:
  std::string place() const {
    std::vector<StackItem> items;
    items.reserve(stack_.size());
    for (const Entry& entry : stack_) {
      const Entry& state = live(entry);
      items.push_back(StackItem{state.mark, state.dictionary, state.empty, state.text});
    }
    return place_of(path_, items);
  }

  std::string refusal(const std::string& where, const std::string& what) const {
    return "Weight file " + path_ + " cannot be read: " + (where.empty() ? "" : where + ": ") + what;
  }

  std::string refusal(const std::string& what) const { return refusal(place(), what); }

  [[noreturn]] void refuse(const std::string& what) const { raise_value_error(refusal(what)); }

  [[noreturn]] void refuse(const Opcode& opcode, const std::string& what) const {
    refuse(opcode.name + " at byte " + std::to_string(at_) + " " + what);
  }

  uint64_t number(const Opcode& opcode, std::optional<uint64_t> value) const {
    if (!value) refuse(opcode, "reads past the end of the file");
    return *value;
  }

  // The argument's value where it is a number (lengths, memo keys), else 0;
  // the text it makes is kept in text_, a global's names in global_.
  uint64_t read_argument(const Opcode& opcode) {
    const int64_t n = opcode.argument;
    if (n > 0) {
      const uint64_t value = number(opcode, bytes_.little_endian(static_cast<size_t>(n)));
      if (opcode.role == Role::kFrame && value > bytes_.left()) refuse(opcode, "reads past the end of the file");
      return value;
    }
    if (n == -1) {
      const uint64_t line_start = bytes_.offset();
      const std::optional<std::string> text = bytes_.line();
      const std::optional<std::string> second = opcode.two_lines ? bytes_.line() : std::nullopt;
      if (!text || (opcode.two_lines && !second)) refuse(opcode, "reads past the end of the file");
      line_ = text->substr(0, text->size() - 1);
      // The unpickler takes a number's or a name's empty line for the end of the data.
      const bool empty = text->size() < 2 || (second && second->size() < 2);
      if (empty && opcode.text == TextForm::kNone && opcode.name != "PERSID") {
        refuse(opcode, "has an empty line for its argument");
      }
      text_ = TextSpan{line_start, text->size() - 1, opcode.text};
      if (opcode.two_lines) {
        global_ = {text->substr(0, text->size() - 1), second->substr(0, second->size() - 1)};
        check_global_names(opcode, line_start, text->size());
      }
      if (opcode.role != Role::kPut && opcode.role != Role::kGet) return 0;
      const std::optional<uint64_t> key = text_key(*text);
      if (!key) refuse(opcode, "takes a memo key that is no number of 0 or more");
      return *key;
    }
    if (n < -1) {
      static const std::map<int64_t, size_t> length_bytes{{-2, 1}, {-3, 4}, {-4, 4}, {-5, 8}};
      const uint64_t length = number(opcode, bytes_.little_endian(length_bytes.at(n)));
      if (n == -3 && (length >> 31) != 0) refuse(opcode, "has a negative length");
      text_ = TextSpan{bytes_.offset(), length, opcode.text};
      if (!bytes_.skip(length)) refuse(opcode, "reads past the end of the file");
    }
    return 0;
  }

  // The unpickler decodes a global's module and name as strict UTF-8, whatever
  // the encoding it reads text in.
  void check_global_names(const Opcode& opcode, uint64_t module_at, uint64_t module_line) const {
    const std::optional<std::string> module = undecodable_name(global_.first, module_at);
    if (module) refuse(opcode, "names its module in text that " + *module);
    const std::optional<std::string> name = undecodable_name(global_.second, module_at + module_line);
    if (name) refuse(opcode, "names its global in text that " + *name);
  }

  // Reading a file, the unpickler takes a frame in one read, and a read that
  // runs past the frame's end drops what is left of it and reads on from the
  // end: the bytes it would run are not the ones read here. No pickler writes
  // an opcode across a frame's end or a frame inside another.
  void keep_to_frames(const Opcode& opcode, uint64_t argument) {
    const bool inside = frame_ && at_ < frame_->end;
    const auto frame = [this] { return "the frame that FRAME at byte " + std::to_string(frame_->at) + " opens"; };
    if (inside && bytes_.offset() > frame_->end) {
      refuse(opcode, "runs past byte " + std::to_string(frame_->end - 1) + ", the last of " + frame());
    }
    if (opcode.role != Role::kFrame) return;
    if (inside) refuse(opcode, "opens a frame inside " + frame());
    frame_ = Frame{at_, bytes_.offset() + argument};
  }

  // The unpickler sizes its memo by the largest key stored.
  void check_memo_keys() const {
    if (!largest_key_ || largest_key_->key <= stores_) return;
    const std::optional<ReachedOpcode> storing = Scan(path_, start_, nullptr).run(largest_key_->end);
    raise_value_error(refusal(storing ? storing->place : "",
                              *largest_key_->opcode + " at byte " + std::to_string(largest_key_->at) +
                                  " stores memo entry " + std::to_string(largest_key_->key) +
                                  ", past the number of entries the pickle stores (" + std::to_string(stores_) + ")"));
  }

  // What no weight file holds, refused before the unpickler hashes it: a set
  // (what it holds may hash alike, or hash a huge integer at every reference),
  // a dictionary key other than text (a tuple is hashed through all it holds,
  // at every use), and an integer wider than 64 bits.
  void check_held(const Opcode& opcode) const {
    switch (opcode.held) {
      case Held::kAny:
        return;
      case Held::kSet:
        refuse(opcode, "makes a set, which no weight file holds");
      case Held::kBinaryInteger:
      case Held::kTextInteger: {
        const bool fits = opcode.held == Held::kBinaryInteger ? text_.length <= 8 : text_integer_fits(line_);
        if (!fits) refuse(opcode, "holds an integer wider than 64 bits, which no weight file holds");
        return;
      }
      case Held::kKey:
      case Held::kKeysAboveMark:
        if (keys_other_than_text(opcode)) {
          refuse(opcode, "takes a dictionary key that is not text, where weight files key theirs by names");
        }
        return;
    }
  }

  bool is_text(const Entry& entry) const { return live(entry).text.form != TextForm::kNone; }

  // Where the last MARK lies on the stack.
  std::optional<size_t> last_mark() const {
    for (size_t i = stack_.size(); i > 0; --i) {
      if (stack_[i - 1].mark) return i - 1;
    }
    return std::nullopt;
  }

  // SETITEM's key, or the keys above the MARK of SETITEMS and DICT.
  bool keys_other_than_text(const Opcode& opcode) const {
    const size_t size = stack_.size();
    if (opcode.held == Held::kKey) return size >= 2 && !stack_[size - 2].mark && !is_text(stack_[size - 2]);
    // A key without its value is the structure's refusal, made as it runs.
    const std::optional<size_t> mark = last_mark();
    if (!mark || (size - *mark - 1) % 2 != 0) return false;
    for (size_t i = *mark + 1; i < size; i += 2) {
      if (!is_text(stack_[i])) return true;
    }
    return false;
  }

  const Entry& live(const Entry& entry) const {
    return entry.id < 0 ? entry : shared_[static_cast<size_t>(entry.id)];
  }

  Entry& live(Entry& entry) { return entry.id < 0 ? entry : shared_[static_cast<size_t>(entry.id)]; }

  Entry pop(const Opcode& opcode) {
    if (stack_.empty() || stack_.back().mark) refuse(opcode, "finds too few objects on the stack");
    Entry top = live(stack_.back());
    stack_.pop_back();
    return top;
  }

  Entry& top(const Opcode& opcode) {
    if (stack_.empty() || stack_.back().mark) refuse(opcode, "finds too few objects on the stack");
    return stack_.back();
  }

  int64_t identity(Entry& entry) {
    if (entry.id < 0) {
      entry.id = static_cast<int64_t>(shared_.size());
      shared_.push_back(entry);
    }
    return entry.id;
  }

  void store(const Opcode& opcode, uint64_t key) {
    ++stores_;
    if (!largest_key_ || key > largest_key_->key) largest_key_ = StoredKey{key, &opcode.name, at_, bytes_.offset()};
    memo_[key] = identity(top(opcode));
  }

  void hold(const Entry& entry) {
    if (entry.id >= 0) shared_[static_cast<size_t>(entry.id)].held = true;
  }

  // The global GLOBAL or INST names.
  Named named_by_line() const {
    for (const NamedGlobal& global : kNamedGlobals) {
      if (global_.first == global.module && global_.second == global.name) return global.named;
    }
    return Named::kOther;
  }

  // STACK_GLOBAL's module and name, popped name first.
  Named named_by_texts(const std::vector<Entry>& popped) const {
    const auto is = [this](const Entry& entry, const std::string& text) {
      if (entry.text.form == TextForm::kNone || entry.text.length != text.size()) return false;
      const std::optional<py::str> found = text_at(path_, entry.text);
      return found && found->cast<std::string>() == text;
    };
    for (const NamedGlobal& global : kNamedGlobals) {
      if (popped.size() == 2 && is(popped[0], global.name) && is(popped[1], global.module)) return global.named;
    }
    return Named::kOther;
  }

  // The global a call calls: INST names it, the others pop it last.
  Named called(const Opcode& opcode, const std::vector<Entry>& popped) const {
    if (opcode.name == "INST") return named_by_line();
    return opcode.calls && !popped.empty() ? popped.back().named : Named::kOther;
  }

  Entry made(const Opcode& opcode, const std::vector<Entry>& popped) {
    Entry entry;
    int32_t inner = 0;
    for (const Entry& item : popped) {
      inner = std::max(inner, item.depth);
      entry.values = saturating_add(entry.values, item.values);
      entry.data = saturating_add(entry.data, item.data);
      entry.walked = saturating_add(entry.walked, item.walked);
      entry.copied = saturating_add(entry.copied, item.copied);
      hold(item);
    }
    if (opcode.data_width > 0) {
      entry.data = saturating_multiply(static_cast<int64_t>(text_.length), opcode.data_width);
      entry.copied = static_cast<int64_t>(text_.length);
    }
    entry.depth = inner + 1;
    entry.text = opcode.text == TextForm::kNone ? TextSpan{} : text_;
    entry.global = opcode.name == "GLOBAL" || opcode.name == "STACK_GLOBAL";
    if (opcode.name == "GLOBAL") entry.named = named_by_line();
    if (opcode.name == "STACK_GLOBAL") entry.named = named_by_texts(popped);
    // What a call makes is one value to a later call, but for numpy's scalar
    // of an object type, which is the object it is given.
    const Named call = called(opcode, popped);
    if (opcode.runs && call != Named::kScalar) entry.walked = 1;
    entry.dictionary = opcode.dictionary || (opcode.calls && call == Named::kOrderedDict);
    if (entry.dictionary) {
      entry.data = 0;
      entry.walked = 1;
      entry.copied = 0;
    }
    entry.empty = entry.dictionary && (opcode.calls || popped.empty());
    return entry;
  }

  // APPEND, SETITEMS, BUILD and the like: the first entry popped in, the rest
  // put inside it.
  void fill(const Opcode& opcode, std::vector<Entry>& popped) {
    Entry container = popped.back();
    popped.pop_back();
    for (const Entry& item : popped) hold(item);
    Entry& state = live(container);
    if (!popped.empty() && state.held) changed_held_ = true;
    for (const Entry& item : popped) {
      state.depth = std::max(state.depth, item.depth + 1);
      state.values = saturating_add(state.values, item.values);
      if (state.dictionary) continue;
      state.data = saturating_add(state.data, item.data);
      // BUILD's state is given to __setstate__, counted as a call's arguments.
      if (opcode.runs) continue;
      state.walked = saturating_add(state.walked, item.walked);
      state.copied = saturating_add(state.copied, item.copied);
    }
    if (!popped.empty()) state.empty = false;
    stack_.push_back(container.id < 0 ? state : container);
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
    if (opcode.to_mark) {
      while (!stack_.empty() && !stack_.back().mark) popped.push_back(pop(opcode));
      if (stack_.empty()) refuse(opcode, "finds no MARK on the stack");
      stack_.pop_back();
      if (opcode.name == "SETITEMS" && popped.size() % 2 != 0) {
        refuse(opcode, "finds a key without its value above its MARK");
      }
    }
    for (size_t i = 0; i < opcode.popped + opcode.below_mark; ++i) popped.push_back(pop(opcode));
    if (opcode.calls && !popped.empty() && !popped.back().global) {
      refuse(opcode, "calls an object the pickle built, not a global it names: weight files call only the "
                     "globals that rebuild arrays and plain containers");
    }
    if (opcode.runs) made_ = saturating_add(made_, given_to(opcode, popped));
    switch (opcode.role) {
      case Role::kNone:
      case Role::kPop:
      case Role::kStop:
        return;
      case Role::kFrame:
        frames_.push_back(at_);
        return;
      case Role::kMark: {
        Entry mark;
        mark.mark = true;
        mark.values = 0;
        mark.walked = 0;
        stack_.push_back(mark);
        return;
      }
      case Role::kMake:
        stack_.push_back(made(opcode, popped));
        return;
      case Role::kSame:
        stack_.push_back(popped.front());
        return;
      case Role::kKeepFirst:
        fill(opcode, popped);
        return;
      case Role::kDuplicate: {
        Entry entry = popped.front();
        identity(entry);
        stack_.push_back(entry);
        stack_.push_back(entry);
        return;
      }
      case Role::kMemoize:
        stack_.push_back(popped.front());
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
        stack_.push_back(shared_[static_cast<size_t>(found->second)]);
        return;
      }
    }
  }

  // What a call, or BUILD's __setstate__, is given (BUILD's object, the entry
  // popped last, is filled, not given), kBytesPerValue a value it walks: each
  // call makes at most that much again, a copy of its text or bytes or an
  // entry for each of its pairs, however often the memo gave it the same object.
  static int64_t given_to(const Opcode& opcode, const std::vector<Entry>& popped) {
    const size_t given = opcode.role == Role::kKeepFirst ? popped.size() - 1 : popped.size();
    int64_t bytes = 0;
    for (size_t i = 0; i < given; ++i) {
      bytes = saturating_add(bytes, saturating_add(saturating_multiply(popped[i].walked, kBytesPerValue),
                                                   popped[i].copied));
    }
    return bytes;
  }

  // What the opcode left on top, and what the calls made, against the bounds.
  void check(const Opcode& opcode) {
    if (stack_.empty()) return;
    const Entry& top = live(stack_.back());
    if (top.depth > kMaxPickleNesting) {
      raise_value_error("Weight file " + path_ + " nests its containers deeper than " +
                        std::to_string(kMaxPickleNesting) + " levels: no weight file needs that, so it is not read");
    }
    if (changed_held_) {
      refuse(opcode, "adds to an object already put inside another (as an object that holds itself is made), "
                     "so the values it holds cannot be counted");
    }
    const int64_t footprint = saturating_add(saturating_multiply(top.values, kBytesPerValue), top.data);
    if (budget_ != nullptr && footprint > budget_->room()) {
      const std::string data =
          top.data == 0 ? "" : " and " + std::to_string(top.data) + " bytes for the text and bytes in them";
      budget_->refuse(refusal("an array of the " + std::to_string(top.values) + " values its containers hold" + data +
                              " (a shared one counted at each use)"));
    }
    if (budget_ != nullptr && made_ > budget_->room()) {
      budget_->refuse(refusal("the " + std::to_string(made_) + " bytes that the calls up to " + opcode.name +
                              " at byte " + std::to_string(at_) + " make (each counted at what it is given, " +
                              std::to_string(kBytesPerValue) + " bytes a value and the bytes of its text and bytes "
                              "values, a shared one at each call)"));
    }
  }

  std::string path_;
  uint64_t start_;
  PickleBytes bytes_;
  const importing::ImportBudget* budget_;
  uint64_t at_ = 0;  // where the opcode being read starts
  TextSpan text_;    // the text the last opcode read
  std::string line_;  // the last line argument, without its '\n'
  std::pair<std::string, std::string> global_;  // the names the last GLOBAL or INST read
  std::vector<Entry> stack_;
  std::vector<Entry> shared_;  // memoized or duplicated entries, by identity
  std::unordered_map<uint64_t, int64_t> memo_;
  uint64_t stores_ = 0;
  // The largest memo key stored, with the opcode that stored it.
  struct StoredKey {
    uint64_t key;
    const std::string* opcode;  // its name in the opcode table
    uint64_t at;
    uint64_t end;
  };
  std::optional<StoredKey> largest_key_;
  bool changed_held_ = false;
  int64_t made_ = 0;  // what the calls made so far, as given_to counts them
  std::vector<uint64_t> frames_;
  // The last frame: where its FRAME opcode starts and the offset past its end.
  struct Frame {
    uint64_t at;
    uint64_t end;
  };
  std::optional<Frame> frame_;
};

}  // namespace

ScannedPickle check_weight_pickle(const std::string& path, uint64_t start, const importing::ImportBudget& budget) {
  Scan scan(path, start, &budget);
  scan.run();
  return scan.scanned();
}

std::optional<ReachedOpcode> opcode_reached(const std::string& path, uint64_t start, uint64_t end) {
  return Scan(path, start, nullptr).run(end);
}

}  // namespace zk::mmdnn_reader
