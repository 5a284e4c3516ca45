#include "core/say.h"

#include "core/escape.h"

namespace zk {

// Lines may carry names from a model file: each line's characters that a
// terminal would obey are escaped, the breaks between lines kept.
void say(const std::string& line) {
  std::string out;
  size_t start = 0;
  for (size_t end = line.find('\n'); end != std::string::npos; start = end + 1, end = line.find('\n', start)) {
    out += escaped(line.substr(start, end - start)) + "\n";
  }
  out += escaped(line.substr(start));
  py::print(out);
}

}  // namespace zk
