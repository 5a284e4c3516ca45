// Every line the system prints goes through Python's sys.stdout, so callers
// capture it in order with their own prints.
#pragma once

#include <string>
#include <utility>

#include "core/python.h"

namespace zk {

// Lines may carry names from a model file: each line's characters that a
// terminal would obey are escaped, the breaks between lines kept.
std::string escaped_lines(const std::string& text);

void say(const std::string& line);

// printf-style line formatted by Python's % operator ("%.2f" gives Python's text).
template <class First, class... Rest>
void say(const char* format, First&& first, Rest&&... rest) {
  auto values = py::make_tuple(std::forward<First>(first), std::forward<Rest>(rest)...);
  say(py::str(py::str(format).attr("__mod__")(values)).cast<std::string>());
}

}  // namespace zk
