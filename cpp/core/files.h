// Reading a whole file through Python's own io, so a failure raises the
// interpreter's own error (FileNotFoundError, IsADirectoryError, ...).
#pragma once

#include <string>

#include "core/python.h"

namespace zk {

py::bytes read_binary_file(const py::object& path);

}  // namespace zk
