#include "core/files.h"

#include "core/errors.h"
#include "core/place_notes.h"

namespace zk {

py::object open_binary(const py::object& path) {
  return import("io").attr("open")(import("os").attr("fspath")(path), "rb", py::arg("buffering") = 0);
}

namespace {

py::bytes read_whole_file(const py::object& path) {
  py::object file = open_binary(path);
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

}  // namespace

py::bytes read_binary_file(const py::object& path) {
  return placed([&] { return read_whole_file(path); }, [&] {
    const std::string name = py::str(path);
    return Place{"reading file " + name, {name}};
  });
}

std::string real_path(const py::handle& path) { return import("os.path").attr("realpath")(path).cast<std::string>(); }

bool is_file(const std::string& path) { return import("os.path").attr("isfile")(path).cast<bool>(); }

bool regular_file_or_nothing(const std::string& path, const std::string& what) {
  py::object status;
  try {
    status = import("os").attr("stat")(path);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_FileNotFoundError) && !error.matches(PyExc_NotADirectoryError)) throw;
    return false;
  }
  const py::module_ stat = import("stat");
  const py::object mode = status.attr("st_mode");
  if (truthy(stat.attr("S_ISREG")(mode))) return true;
  static const std::pair<const char*, const char*> kinds[] = {
      {"S_ISDIR", "a folder"}, {"S_ISFIFO", "a FIFO"}, {"S_ISCHR", "a character device"},
      {"S_ISBLK", "a block device"}, {"S_ISSOCK", "a socket"}};
  std::string kind;
  for (const auto& [test, name] : kinds) {
    if (truthy(stat.attr(test)(mode))) kind = std::string(name) + ", ";
  }
  raise_value_error(what + " " + path + " is " + kind + "not a regular file");
}

uint64_t file_size(const std::string& path) { return import("os.path").attr("getsize")(path).cast<uint64_t>(); }

bool lies_within(const std::string& folder, const std::string& path) {
  return import("os.path").attr("commonpath")(py::make_tuple(folder, path)).cast<std::string>() == folder;
}

}  // namespace zk
