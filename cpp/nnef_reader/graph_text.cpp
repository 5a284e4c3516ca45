// A look at the graph text (and graph.quant, whose arguments the parser reads
// the same way) before the NNEF parser reads it. The parser
// crashes the process, instead of raising, on an assignment whose left side
// holds an operator or an invocation (it reads that side without declarations)
// and on nesting deep enough to overflow its stack (it recurses once per level,
// past about 15,000 levels on an 8 MiB stack). Such text is refused here, and
// so is a list of dimensions or axes (a shape, axes, a window's size, padding,
// ...; named or by position) of more entries than any tensor has dimensions,
// before the parser spends gigabytes on it, and one holding an integer past
// the 32 bits the parser keeps, and text that does not decode as UTF-8 in
// the graph's strings, which the parser hands to Python (it crashes on them).
// Outside strings and comments it reads no byte past ASCII (its message about
// one does not decode), so such a character is refused by its code point.
// Comments (to a CR or LF) it skips unread, and graph.quant's keys it only
// matches with tensor names (the strings of its arguments it hands to Python
// as the graph's); a NUL where a token starts ends its reading. In
// the graph's body, where the parser evaluates expressions, a list repeated
// with '*' needs a count written as a number (a number times a list the
// parser cannot evaluate), and repetitions and comprehensions may not make
// more entries in all than the text has bytes. The scan counts the entries of
// all lists but a constant's values (the constant's own rule bounds those),
// which the caller charges before the parser holds them. All else is left to
// the parser and its own messages.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/escape.h"
#include "core/rank_bound.h"
#include "nnef_reader/dimension_lists.h"
#include "nnef_reader/importer.h"
#include "nnef_reader/list_sizes.h"

namespace zk::nnef_reader {
namespace {

// Real graphs nest a few levels; this leaves the parser most of its stack.
constexpr int64_t kMostNesting = 1000;
// Past any text's size, and far from overflowing.
constexpr int64_t kMostCount = int64_t{1} << 50;
constexpr const char* kLargestParsedInteger = "2147483647";
constexpr std::string_view kValues = "value";
constexpr const char* kNotCounted = "'*' repeats a list by a count that is not a number";

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_part(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool is_ascii(char c) { return static_cast<unsigned char>(c) < 0x80; }
bool continues_character(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

// "U+FEFF": the code point of the character that `size` bytes of UTF-8 start
// with (they must start with one that decodes).
std::string first_code_point(const char* data, size_t size) {
  const auto lead = static_cast<unsigned char>(data[0]);
  const size_t length = lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
  const auto decoded = py::reinterpret_steal<py::object>(
      PyUnicode_DecodeUTF8(data, static_cast<Py_ssize_t>(std::min(length, size)), "strict"));
  if (!decoded) throw py::error_already_set();
  char text[16];
  std::snprintf(text, sizeof text, "U+%04X", static_cast<unsigned>(PyUnicode_READ_CHAR(decoded.ptr(), 0)));
  return text;
}

class GraphScan {
  // One level per open bracket, the text's own level first.
  struct Level {
    // Operators nesting in the entry being read.
    int64_t operators;
    // An invocation: the operation's name and the argument being read.
    std::string_view callee;
    size_t argument;
    // A list of dimensions or axes (or a tuple in one): the parameter's name.
    std::string_view lists;
    size_t entries;
  };
  // "name" or "name =" of a parameter that lists dimensions or axes.
  enum class Key { kNone, kName, kEquals };
  // An invocation's name being read: "name", "name<", "name<type", "name<type>".
  enum class Callee { kNone, kName, kOpenType, kType, kCloseType };

 public:
  // `name`, when given, leads every refusal.
  GraphScan(std::string text, std::string name, TextStrings strings)
      : text_(std::move(text)), name_(std::move(name)), strings_(strings) {}

  GraphText run() {
    while (skip_space_and_comments()) {
      const char c = text_[at_];
      const size_t start = at_;
      if (c == '\'' || c == '"') {
        if (!skip_characters(c)) break;
        no_count_awaited();
        sizes_.operand();
        literal();
      } else if (is_identifier_start(c)) {
        while (at_ < text_.size() && is_identifier_part(text_[at_])) ++at_;
        identifier(start);
      } else if (is_digit(c)) {
        skip_number();
        number(std::string_view(text_).substr(start, at_ - start));
        literal();
      } else if (c == '\0') {
        break;  // the parser reads a NUL here as the end of the text
      } else {
        if (!is_ascii(c)) refuse_beyond_ascii();
        symbol();
      }
    }
    found_.list_entries = sizes_.entries();
    return std::move(found_);
  }

 private:
  [[noreturn]] void refuse(const std::string& what) const { refuse_in("line " + std::to_string(line_), what); }

  [[noreturn]] void refuse_in(const std::string& place, const std::string& what) const {
    raise_value_error((name_.empty() ? "" : name_ + ": ") + place + ": " + what);
  }

  // "line L, column C" of the byte at `at`, the column in characters (a byte
  // that does not decode counts as one).
  std::string place_of(size_t at) const {
    const auto begin = text_.begin(), byte = begin + static_cast<std::ptrdiff_t>(at);
    const size_t line_start = at == 0 ? 0 : text_.find_last_of("\r\n", at - 1) + 1;
    const auto column = std::count_if(begin + static_cast<std::ptrdiff_t>(line_start), byte,
                                      [](char c) { return !continues_character(c); });
    return "line " + std::to_string(1 + line_breaks(0, at)) + ", column " + std::to_string(column + 1);
  }

  // Bytes of the line break at `at`, 0 where none starts: LF, CR LF or a CR
  // alone, as the parser counts lines.
  size_t line_break_length(size_t at) const {
    if (text_[at] == '\n') return 1;
    if (text_[at] != '\r') return 0;
    return at + 1 < text_.size() && text_[at + 1] == '\n' ? 2 : 1;
  }

  int64_t line_breaks(size_t from, size_t to) const {
    int64_t count = 0;
    while (from < to) {
      const size_t length = line_break_length(from);
      count += length > 0;
      from += std::max<size_t>(length, 1);
    }
    return count;
  }

  void check_decodes(size_t from, size_t to) const {
    const auto failure = undecodable(text_.data() + from, to - from);
    if (failure) refuse_undecodable(from + failure->at, *failure);
  }

  [[noreturn]] void refuse_undecodable(size_t at, const Undecodable& failure) const {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(text_[at]));
    refuse_in(place_of(at), "byte " + std::string(byte) + " does not decode as UTF-8: " + failure.reason);
  }

  // The parser reads a byte past ASCII outside strings and comments as a token
  // of its own and fails on it (a character it cannot read even in its
  // message), so no text holding one parses: a byte-order mark, U+0085 in a
  // name, Unicode spaces.
  [[noreturn]] void refuse_beyond_ascii() const {
    size_t end = at_;
    while (end < text_.size() && !is_ascii(text_[end])) ++end;
    const auto failure = undecodable(text_.data() + at_, end - at_);
    if (failure && failure->at == 0) refuse_undecodable(at_, *failure);
    const std::string character = first_code_point(text_.data() + at_, end - at_);
    refuse_in(place_of(at_), "character " + character + (character == "U+FEFF" ? " (byte-order mark)" : "") +
                                 ": the NNEF parser reads nothing but ASCII outside strings and comments");
  }

  // False at the end of the text.
  bool skip_space_and_comments() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (const size_t length = line_break_length(at_)) {
        ++line_;
        at_ += length;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
      } else if (c == '#') {
        // A comment ends at a CR as at a LF: the parser reads on from there.
        while (at_ < text_.size() && text_[at_] != '\n' && text_[at_] != '\r') ++at_;
      } else {
        return true;
      }
    }
    return false;
  }

  // Whether the parser hands the string starting here to Python: all but
  // graph.quant's keys, which stand outside any bracket.
  bool reaches_python() const { return strings_ == TextStrings::kToPython || levels_.size() > 1; }

  // False when the text ends inside the characters (the parser reports it).
  bool skip_characters(char delimiter) {
    const size_t end = text_.find(delimiter, at_ + 1);
    if (reaches_python()) check_decodes(at_ + 1, std::min(end, text_.size()));
    if (end == std::string::npos) return false;
    line_ += line_breaks(at_, end);
    at_ = end + 1;
    return true;
  }

  void skip_number() {
    bool real = false;
    do {
      ++at_;
      if (at_ < text_.size() && text_[at_] == '.' && !real) {
        ++at_;
        real = true;
      }
    } while (at_ < text_.size() && is_digit(text_[at_]));
    if (at_ < text_.size() && (text_[at_] == 'e' || text_[at_] == 'E')) {
      ++at_;
      if (at_ < text_.size() && (text_[at_] == '+' || text_[at_] == '-')) ++at_;
      while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    }
  }

  void no_count_awaited() const {
    if (sizes_.awaits_count()) refuse(kNotCounted);
  }

  // A repetition's count, or a value.
  void number(std::string_view digits) {
    if (!sizes_.awaits_count()) {
      sizes_.operand();
      check_dimension(digits);
      return;
    }
    int64_t count = 0;
    for (const char digit : digits) {
      if (!is_digit(digit)) no_count_awaited();
      count = std::min<int64_t>(count * 10 + (digit - '0'), kMostCount);
    }
    if (!sizes_.count(count)) refuse(too_many());
  }

  // The parser keeps an integer in 32 bits, so a larger dimension or axis
  // would reach the graph wrapped (2^32 + 1 as 1, 2^63 as -1).
  void check_dimension(std::string_view digits) const {
    const Level& level = levels_.back();
    if (level.lists.empty() || !std::all_of(digits.begin(), digits.end(), is_digit)) return;
    const std::string_view significant = digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    const std::string_view largest = kLargestParsedInteger;
    if (significant.size() < largest.size() || (significant.size() == largest.size() && significant <= largest)) {
      return;
    }
    if (negated_) {
      refuse(list_description(level) + " holds -" + std::string(digits) +
             ", too small: the NNEF parser reads integers from -" + std::string(largest));
    }
    refuse(list_description(level) + " holds " + std::string(digits) +
           ", too large: the NNEF parser reads integers up to " + std::string(largest));
  }

  static std::string list_description(const Level& level) {
    return level.lists == "shape" ? "a shape" : "'" + std::string(level.lists) + "'";
  }

  // Whether a '[' comes next ("[1, 2][0]" takes an entry of the list).
  bool subscript_follows() {
    const size_t at = at_;
    const int64_t line = line_;
    const bool follows = skip_space_and_comments() && text_[at_] == '[';
    at_ = at;
    line_ = line;
    return follows;
  }

  std::string too_many() const {
    return "lists repeated with '*' or made by comprehensions hold more than " +
           std::to_string(text_.size()) + " entries, the graph text's size";
  }

  void literal() {
    after_identifier_ = false;
    after_operand_ = true;
    negated_ = false;
    argument_start_ = false;
    key_ = Key::kNone;
    callee_state_ = Callee::kNone;
  }

  void identifier(size_t start) {
    const std::string_view word = std::string_view(text_).substr(start, at_ - start);
    no_count_awaited();
    if (word == "yield") {
      sizes_.comprehension();
    } else {
      sizes_.operand();
    }
    if (word == "graph" && bodies_ == 0) graph_body_ = true;
    if (graph_body_ && left_side_) found_.assigned_lines.emplace(word, line_);
    after_identifier_ = true;
    after_operand_ = true;
    negated_ = false;
    argument_start_ = false;
    key_ = lists_dimensions(word) || word == kValues ? Key::kName : Key::kNone;
    key_name_ = word;
    if (callee_state_ == Callee::kOpenType) {
      callee_state_ = Callee::kType;
    } else {
      callee_ = word;
      callee_state_ = Callee::kName;
    }
    // A select nests its branches like an operator.
    if (word == "if" || word == "else") nest();
  }

  // Length of the operator token starting at `at_` (the parser reads these
  // pairs as one token).
  size_t symbol_length() const {
    if (at_ + 1 >= text_.size()) return 1;
    const char first = text_[at_], second = text_[at_ + 1];
    const bool pair = (second == '=' && (first == '<' || first == '>' || first == '=' || first == '!')) ||
                      (first == '-' && second == '>') || (first == '&' && second == '&') ||
                      (first == '|' && second == '|');
    return pair ? 2 : 1;
  }

  // Where an invocation's name, or its name and generic type ("variable<scalar>"),
  // has been read.
  Callee next_callee_state(char c, size_t length) const {
    if (length != 1) return Callee::kNone;
    if (c == '<' && callee_state_ == Callee::kName) return Callee::kOpenType;
    if (c == '>' && callee_state_ == Callee::kType) return Callee::kCloseType;
    return Callee::kNone;
  }

  void symbol() {
    const char c = text_[at_];
    const size_t length = symbol_length();
    const bool invocation = after_identifier_;
    const bool call = c == '(' && (callee_state_ == Callee::kName || callee_state_ == Callee::kCloseType);
    const bool argument_start = argument_start_;
    after_identifier_ = false;
    argument_start_ = false;
    // A '-' where no operand precedes it negates what follows.
    negated_ = c == '-' && length == 1 && !after_operand_;
    after_operand_ = c == ')' || c == ']';
    callee_state_ = next_callee_state(c, length);
    const Key key = key_;
    key_ = c == '=' && length == 1 && key == Key::kName ? Key::kEquals : Key::kNone;
    no_count_awaited();
    if (c != ')' && c != ']' && !sizes_.symbol(length == 1 ? c : '\0', graph_body_)) {
      refuse(kNotCounted);
    }
    at_ += length;
    if (length == 2) {
      if (c != '-') nest();
      return;
    }
    switch (c) {
      case '{': ++bodies_; statement(); break;
      case '}': if (bodies_ > 0) --bodies_; left_side_ = false; break;
      case ';': statement(); break;
      case '=': left_side_ = false; end_entry(); break;
      case ',': next_entry(); break;
      case '(':
      case '[':
        if (c == '(' && invocation && left_side_) refuse("the left side of an assignment holds an invocation");
        sizes_.open(c == '[' ? ListSizes::Bracket::kList
                    : !call ? ListSizes::Bracket::kGroup
                    : callee_ == "range_of" ? ListSizes::Bracket::kRange : ListSizes::Bracket::kCall,
                    !constant_values(c, key == Key::kEquals, argument_start));
        open(call ? callee_ : std::string_view(), list_opened(c, key == Key::kEquals, argument_start));
        argument_start_ = call;
        break;
      case ')':
      case ']':
        close();
        if (!sizes_.close()) refuse(too_many());
        if (sizes_.multiplied_list() && !subscript_follows()) {
          refuse("'*' multiplies a list from its right; a list is repeated as 'list * count'");
        }
        break;
      case '-':
      case '!':
        if (left_side_) refuse(std::string("the left side of an assignment holds '") + c + "'");
        nest();
        break;
      default: nest(); break;
    }
  }

  void next_entry() {
    end_entry();
    Level& level = levels_.back();
    if (!level.lists.empty() && ++level.entries > kMaxRank) {
      refuse(list_description(level) + " lists more than " + std::to_string(kMaxRank) + " entries");
    }
    if (!level.callee.empty()) {
      ++level.argument;
      argument_start_ = true;
    }
  }

  // What the list or tuple that `opener` opens lists, when it lists dimensions
  // or axes: the parameter it is given for, named or by position, or the list
  // it lies in (the pairs of a padding).
  std::string_view list_opened(char opener, bool named, bool argument_start) const {
    const Level& around = levels_.back();
    if (!around.lists.empty()) return around.lists;
    if (opener != '[') return {};
    if (named) return lists_dimensions(key_name_) ? key_name_ : std::string_view();
    if (argument_start && !around.callee.empty()) return positional_parameter(around.callee, around.argument);
    return {};
  }

  // Whether `opener` opens a constant's values, named or second by position.
  bool constant_values(char opener, bool named, bool argument_start) const {
    const Level& around = levels_.back();
    if (opener != '[' || around.callee != "constant") return false;
    return named ? key_name_ == kValues : argument_start && around.argument == 1;
  }

  void statement() {
    left_side_ = bodies_ > 0;
    end_entry();
  }

  // Operators nest their operands; what they nest ends at the latest where
  // the list entry or statement ends.
  void end_entry() {
    depth_ -= levels_.back().operators;
    levels_.back().operators = 0;
  }

  void nest() {
    ++levels_.back().operators;
    deepen();
  }

  void open(std::string_view callee, std::string_view lists) {
    levels_.push_back(Level{0, callee, 0, lists, 1});
    deepen();
  }

  void deepen() {
    if (++depth_ > kMostNesting) refuse("expressions nest deeper than " + std::to_string(kMostNesting) + " levels");
  }

  void close() {
    if (levels_.size() == 1) return;
    depth_ -= 1 + levels_.back().operators;
    levels_.pop_back();
  }

  std::string text_;
  std::string name_;
  TextStrings strings_;
  size_t at_ = 0;
  int64_t line_ = 1;
  int64_t bodies_ = 0;
  bool left_side_ = false;
  bool after_identifier_ = false;
  // The token before was an operand or closed a bracket; a '-' just read is unary.
  bool after_operand_ = false;
  bool negated_ = false;
  int64_t depth_ = 0;
  std::vector<Level> levels_{Level{0, {}, 0, {}, 1}};
  // Right after "(" of an invocation or "," between its arguments.
  bool argument_start_ = false;
  Key key_ = Key::kNone;
  std::string_view key_name_;
  Callee callee_state_ = Callee::kNone;
  std::string_view callee_;
  // From the "graph" keyword on, the parser evaluates what it reads.
  bool graph_body_ = false;
  ListSizes sizes_{static_cast<int64_t>(text_.size())};
  GraphText found_;
};

}  // namespace

GraphText check_graph_text(const std::string& graph_file, const std::string& name, TextStrings strings) {
  std::ifstream stream(graph_file, std::ios::binary | std::ios::ate);
  if (!stream) return {};
  const std::streamoff size = stream.tellg();
  if (size < 0) return {};
  std::string text(static_cast<size_t>(size), '\0');
  stream.seekg(0);
  if (!stream.read(text.data(), size)) return {};
  return GraphScan(std::move(text), name, strings).run();
}

}  // namespace zk::nnef_reader
