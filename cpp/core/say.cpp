#include "core/say.h"

#include "core/escape.h"

namespace zk {

std::string escaped_lines(const std::string& text) {
  std::string out;
  size_t start = 0;
  // Each line is escaped on its own and its newline appended unescaped; the piece after the last
  // newline is escaped too, empty when text ends in one.
  for (size_t end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start)) {
    out += escaped(text.substr(start, end - start)) + "\n";
  }
  return out + escaped(text.substr(start));
}

void say(const std::string& line) { py::print(escaped_lines(line)); }

}  // namespace zk
