// Every line the system prints goes through Python's sys.stdout, so callers
// capture it in order with their own prints.
#pragma once

#include <string>
#include <utility>

#include "core/python.h"

namespace zk {

void say(const std::string& line);

// printf-style line formatted by Python's % operator ("%.2f" gives Python's text).
template <class First, class... Rest>
void say(const char* format, First&& first, Rest&&... rest) {
  auto values = py::make_tuple(std::forward<First>(first), std::forward<Rest>(rest)...);
  say(py::str(py::str(format).attr("__mod__")(values)).cast<std::string>());
}

}  // namespace zk
