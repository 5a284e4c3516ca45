#include "core/files.h"

namespace zk {

py::bytes read_binary_file(const py::object& path) {
  // A path only: io.open would take an int as a file descriptor, and close the
  // caller's open file behind it.
  py::object file = import("io").attr("open")(import("os").attr("fspath")(path), "rb");
  py::object content;
  try {
    content = file.attr("read")();
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return content;
}

}  // namespace zk
