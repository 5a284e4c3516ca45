// A look at the graph text before the NNEF parser reads it. The parser
// crashes the process, instead of raising, on an assignment whose left side
// holds an operator or an invocation (it reads that side without declarations)
// and on nesting deep enough to overflow its stack (it recurses once per level,
// past about 15,000 levels on an 8 MiB stack). Such text is refused here, and
// so is a shape of more entries than any tensor may have, before the parser
// spends gigabytes on it; all else is left to the parser and its own messages.
#include <cctype>
#include <fstream>
#include <string_view>
#include <vector>

#include "core/errors.h"
#include "core/rank_bound.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Real graphs nest a few levels; this leaves the parser most of its stack.
constexpr int64_t kMostNesting = 1000;

bool is_identifier_start(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool is_identifier_part(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }
bool is_digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }

class GraphScan {
 public:
  explicit GraphScan(std::string text) : text_(std::move(text)) {}

  void run() {
    while (skip_space_and_comments()) {
      const char c = text_[at_];
      if (c == '\'' || c == '"') {
        if (!skip_characters(c)) return;
        literal();
      } else if (is_identifier_start(c)) {
        const size_t start = at_;
        while (at_ < text_.size() && is_identifier_part(text_[at_])) ++at_;
        identifier(start);
      } else if (is_digit(c)) {
        skip_number();
        literal();
      } else {
        symbol();
      }
    }
  }

 private:
  [[noreturn]] void refuse(const std::string& what) const {
    raise_value_error("line " + std::to_string(line_) + ": " + what);
  }

  // False at the end of the text.
  bool skip_space_and_comments() {
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '\n') {
        ++line_;
        ++at_;
      } else if (std::isspace(static_cast<unsigned char>(c))) {
        ++at_;
      } else if (c == '#') {
        while (at_ < text_.size() && text_[at_] != '\n') ++at_;
      } else {
        return true;
      }
    }
    return false;
  }

  // False when the text ends inside the characters (the parser reports it).
  bool skip_characters(char delimiter) {
    const size_t end = text_.find(delimiter, at_ + 1);
    if (end == std::string::npos) return false;
    for (size_t i = at_; i < end; ++i) line_ += text_[i] == '\n';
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

  void literal() {
    after_identifier_ = false;
    shape_key_ = ShapeKey::kNone;
  }

  void identifier(size_t start) {
    const std::string_view word = std::string_view(text_).substr(start, at_ - start);
    after_identifier_ = true;
    shape_key_ = word == "shape" ? ShapeKey::kName : ShapeKey::kNone;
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

  void symbol() {
    const char c = text_[at_];
    const size_t length = symbol_length();
    const bool invocation = after_identifier_;
    after_identifier_ = false;
    const ShapeKey shape_key = shape_key_;
    shape_key_ = c == '=' && length == 1 && shape_key == ShapeKey::kName ? ShapeKey::kEquals : ShapeKey::kNone;
    at_ += length;
    if (length == 2) {
      if (c != '-') nest();
      return;
    }
    switch (c) {
      case '{': ++bodies_; statement(); break;
      case '}': if (bodies_ > 0) --bodies_; left_side_ = false; break;
      case ';': if (bodies_ > 0) statement(); break;
      case '=': left_side_ = false; end_entry(); break;
      case ',':
        end_entry();
        if (operators_.size() == shape_list_ && ++shape_entries_ > kMaxRank) {
          refuse("a shape lists more than " + std::to_string(kMaxRank) + " entries");
        }
        break;
      case '(':
      case '[':
        if (c == '(' && invocation && left_side_) refuse("the left side of an assignment holds an invocation");
        open();
        if (c == '[' && shape_key == ShapeKey::kEquals) {
          shape_list_ = operators_.size();
          shape_entries_ = 1;
        }
        break;
      case ')':
      case ']': close(); break;
      case '-':
      case '!':
        if (left_side_) refuse(std::string("the left side of an assignment holds '") + c + "'");
        nest();
        break;
      default: nest(); break;
    }
  }

  void statement() {
    left_side_ = bodies_ > 0;
    end_entry();
  }

  // Operators nest their operands; what they nest ends at the latest where
  // the list entry or statement ends.
  void end_entry() {
    depth_ -= operators_.back();
    operators_.back() = 0;
  }

  void nest() {
    ++operators_.back();
    deepen();
  }

  void open() {
    operators_.push_back(0);
    deepen();
  }

  void deepen() {
    if (++depth_ > kMostNesting) refuse("expressions nest deeper than " + std::to_string(kMostNesting) + " levels");
  }

  void close() {
    if (operators_.size() == 1) return;
    if (operators_.size() == shape_list_) shape_list_ = 0;
    depth_ -= 1 + operators_.back();
    operators_.pop_back();
  }

  std::string text_;
  size_t at_ = 0;
  int64_t line_ = 1;
  int64_t bodies_ = 0;
  bool left_side_ = false;
  bool after_identifier_ = false;
  int64_t depth_ = 0;
  std::vector<int64_t> operators_{0};
  // "shape = [": the list's level among operators_ while it is open.
  enum class ShapeKey { kNone, kName, kEquals };
  ShapeKey shape_key_ = ShapeKey::kNone;
  size_t shape_list_ = 0;
  size_t shape_entries_ = 0;
};

}  // namespace

void check_graph_text(const std::string& graph_file) {
  std::ifstream stream(graph_file, std::ios::binary | std::ios::ate);
  if (!stream) return;
  const std::streamoff size = stream.tellg();
  if (size < 0) return;
  std::string text(static_cast<size_t>(size), '\0');
  stream.seekg(0);
  if (!stream.read(text.data(), size)) return;
  GraphScan(std::move(text)).run();
}

}  // namespace zk::nnef_reader
