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

std::string real_path(const py::handle& path) { return import("os.path").attr("realpath")(path).cast<std::string>(); }

bool is_file(const std::string& path) { return import("os.path").attr("isfile")(path).cast<bool>(); }

uint64_t file_size(const std::string& path) { return import("os.path").attr("getsize")(path).cast<uint64_t>(); }

bool lies_within(const std::string& folder, const std::string& path) {
  return import("os.path").attr("commonpath")(py::make_tuple(folder, path)).cast<std::string>() == folder;
}

}  // namespace zk
