// A reader's layout option (input_format, nnef_format): a value the reader
// does not know is read as one it does, and one warning says how.
#pragma once

#include <string>
#include <vector>

#include "core/python.h"

namespace zk::importing {

// Prints "WARNING: ARGUMENT VALUE is not one of KNOWN: it is read as READING"
// when `value` is not text equal to one of `known`; nothing otherwise.
void warn_unknown_layout(const char* argument, const py::handle& value, const std::vector<std::string>& known,
                         const std::string& reading);

}  // namespace zk::importing
