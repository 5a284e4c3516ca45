// Text that may come from a model file, made safe for a terminal.
#pragma once

#include <string>

namespace zk {

// `text` (UTF-8) with every character Python does not count as printable
// written as its escape (\x1b, \t, \u2028), as Python's unicode_escape writes it.
std::string escaped(const std::string& text);

}  // namespace zk
