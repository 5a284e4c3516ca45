#include "core/files.h"

namespace zk {

py::bytes read_binary_file(const py::object& path) {
  py::object file = import("io").attr("open")(path, "rb");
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
