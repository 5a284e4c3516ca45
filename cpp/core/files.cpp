/*
 * Reads and tests files through Python's io, os, os.path and stat modules. C++ byte paths and
 * Python text are converted with os.fsencode and os.fsdecode, so names that are not UTF-8 keep
 * their bytes. read_bounded_bytes checks a regular file's size before reading and counts the bytes
 * of a pipe or device piece by piece, refusing anything past the bound. read_bounded_file adds
 * opening and closing the file, and read_binary_file adds the place note. Utf8Path owns a
 * descriptor while it lives, so it must outlive every use of the text it hands out.
 */
#include "core/files.h"

#include <fcntl.h>
#include <unistd.h>

#include <optional>

#include "core/errors.h"
#include "core/place_notes.h"

namespace zk {

py::object open_binary(const py::object& path) {
  // buffering=0 gives a raw file whose readall takes the whole file in one call; fspath raises
  // TypeError for an int, so io.open never takes one as a descriptor.
  return import("io").attr("open")(import("os").attr("fspath")(path), "rb", py::arg("buffering") = 0);
}

namespace {

constexpr const char* kPastModelBound = "more than any model the readers accept";

// The size of `file` when it is a regular file.
std::optional<uint64_t> regular_size(const py::object& file) {
  // fstat on the open descriptor describes the file that will be read, whatever the path names by
  // then.
  const py::object status = import("os").attr("fstat")(file.attr("fileno")());
  if (!truthy(import("stat").attr("S_ISREG")(status.attr("st_mode")))) return std::nullopt;
  return status.attr("st_size").cast<uint64_t>();
}

}  // namespace

py::bytes read_bounded_bytes(const py::object& file, const py::object& path, uint64_t most_bytes,
                             const std::string& past) {
  // The path is shown through message_bytes, so its bytes that are not UTF-8 stay as they are. A 3
  // GiB file read to the model bound gives "PATH holds more than 2147483647 bytes, more than any
  // model the readers accept".
  const auto refuse = [&] {
    raise_value_error(message_bytes(py::str(path)) + " holds more than " + std::to_string(most_bytes) +
                      " bytes, " + past);
  };
  if (const std::optional<uint64_t> size = regular_size(file)) {
    // A regular file's size is refused before any byte is read, so an oversized file costs no
    // memory.
    if (*size > most_bytes) refuse();
    return file.attr("readall")();
  }
  // Pieces of a pipe or a device, joined once the end is reached.
  constexpr uint64_t kPiece = uint64_t{1} << 20;
  py::list pieces;
  uint64_t total = 0;
  while (true) {
    // A raw read may return fewer bytes than asked, or None when a non-blocking source has nothing
    // ready; None counts as the end here.
    const py::object piece = file.attr("read")(kPiece);
    const uint64_t size = piece.is_none() ? 0 : static_cast<uint64_t>(py::len(piece));
    if (size == 0) break;
    total += size;
    // The total is checked after each piece, so at most one piece (1 MiB) past the bound is held
    // before the refusal.
    if (total > most_bytes) refuse();
    pieces.append(piece);
  }
  // The pieces are joined once rather than appended to a growing bytes object one by one.
  return py::bytes().attr("join")(pieces);
}

py::bytes read_model_bytes(const py::object& file, const py::object& path) {
  return read_bounded_bytes(file, path, kMaxModelBytes, kPastModelBound);
}

py::bytes read_bounded_file(const py::object& path, uint64_t most_bytes, const std::string& past) {
  py::object file = open_binary(path);
  py::object content;
  try {
    content = read_bounded_bytes(file, path, most_bytes, past);
  } catch (...) {
    file.attr("close")();
    throw;
  }
  file.attr("close")();
  return content;
}

py::bytes read_binary_file(const py::object& path) {
  // The read runs inside placed, with reading_file supplying the place note a failure gains.
  return placed([&] { return read_bounded_file(path, kMaxModelBytes, kPastModelBound); },
                [&] { return reading_file(path); });
}

Place reading_file(const py::object& path) {
  const std::string name = message_bytes(py::str(path));
  return Place{"reading file " + name, {name}};
}

bool is_text_or_path_like(const py::handle& value) {
  return PyUnicode_Check(value.ptr()) || py::isinstance(value, import("os").attr("PathLike"));
}

void refuse_model_argument(const py::handle& input_model) {
  raise_type_error("input_model must be a file path (str or os.PathLike) or the model's bytes, not " +
                   type_name(input_model));
}

bool is_path(const py::handle& value) { return PyBytes_Check(value.ptr()) || is_text_or_path_like(value); }

py::str given_path(const py::handle& path) {
  // A subclass of str becomes str itself, as the readers test a path's type.
  PyObject* text = PyUnicode_FromObject(import("os").attr("fsdecode")(path).ptr());
  if (text == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

std::string path_bytes(const py::handle& path) { return import("os").attr("fsencode")(path).cast<std::string>(); }

py::str path_text(const std::string& path) { return import("os").attr("fsdecode")(py::bytes(path)); }

// Both parts go to text and back, so os.path.join's rules also apply to byte names that are not
// UTF-8.
std::string joined_path(const std::string& folder, const std::string& name) {
  return path_bytes(import("os.path").attr("join")(path_text(folder), path_text(name)));
}

Utf8Path::Utf8Path(const std::string& path) {
  // A path that decodes as UTF-8 is handed out unchanged, and no descriptor is opened.
  PyObject* text = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "strict");
  if (text != nullptr) {
    text_ = py::reinterpret_steal<py::str>(text);
    return;
  }
  // The failed decode left a UnicodeDecodeError pending; it is cleared before anything else calls
  // into Python.
  PyErr_Clear();
  // O_CLOEXEC keeps the descriptor out of child processes. A failed open raises the OSError
  // subclass that matches errno (FileNotFoundError, PermissionError), naming the path.
  descriptor_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor_ < 0) {
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path_text(path).ptr());
    throw py::error_already_set();
  }
  // The /proc/self/fd name is ASCII and reaches the same file or folder while the descriptor stays
  // open; the destructor closes it.
  text_ = py::str("/proc/self/fd/" + std::to_string(descriptor_));
}

Utf8Path::~Utf8Path() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

std::string real_path(const py::handle& path) { return path_bytes(import("os.path").attr("realpath")(path)); }

std::string real_path(const std::string& path) { return real_path(path_text(path)); }

bool is_file(const std::string& path) { return import("os.path").attr("isfile")(path_text(path)).cast<bool>(); }

bool path_exists(const std::string& path) { return import("os.path").attr("lexists")(path_text(path)).cast<bool>(); }

bool is_absolute(const std::string& path) { return import("os.path").attr("isabs")(path_text(path)).cast<bool>(); }

bool regular_file_or_nothing(const std::string& path, const std::string& what) {
  py::object status;
  try {
    status = import("os").attr("stat")(path_text(path));
  } catch (py::error_already_set& error) {
    // Nothing at the path, or a part of it that is no folder, gives false; any other error, such
    // as PermissionError, goes on to the caller.
    if (!error.matches(PyExc_FileNotFoundError) && !error.matches(PyExc_NotADirectoryError)) throw;
    return false;
  }
  const py::module_ stat = import("stat");
  const py::object mode = status.attr("st_mode");
  if (truthy(stat.attr("S_ISREG")(mode))) return true;
  // These tests let the message name the kind; a mode that matches none of them gives "WHAT PATH
  // is not a regular file".
  static const std::pair<const char*, const char*> kinds[] = {
      {"S_ISDIR", "a folder"}, {"S_ISFIFO", "a FIFO"}, {"S_ISCHR", "a character device"},
      {"S_ISBLK", "a block device"}, {"S_ISSOCK", "a socket"}};
  std::string kind;
  for (const auto& [test, name] : kinds) {
    if (truthy(stat.attr(test)(mode))) kind = std::string(name) + ", ";
  }
  raise_value_error(what + " " + path + " is " + kind + "not a regular file");
}

uint64_t file_size(const std::string& path) {
  return import("os.path").attr("getsize")(path_text(path)).cast<uint64_t>();
}

bool lies_within(const std::string& folder, const std::string& path) {
  // commonpath of folder and path equals folder only when path is folder itself or lies below it,
  // compared as bytes. It works on the paths as given, so callers must pass resolved paths. Mixing
  // an absolute path with a relative one makes commonpath raise ValueError.
  return path_bytes(import("os.path").attr("commonpath")(py::make_tuple(path_text(folder), path_text(path)))) == folder;
}

}  // namespace zk
