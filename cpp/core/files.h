// Files through Python's own io and os.path, so a failure raises the
// interpreter's own error (FileNotFoundError, IsADirectoryError, ...).
#pragma once

#include <cstdint>
#include <string>

#include "core/place_notes.h"
#include "core/python.h"

namespace zk {

// `path` opened for reading bytes, unbuffered: each read goes straight into the
// caller's memory. A path only: io.open would take an int as a file descriptor,
// and close the caller's open file behind it.
py::object open_binary(const py::object& path);

// The most bytes a model file may hold: the largest FlatBuffers buffer and the
// largest protobuf message, so no reader accepts a larger model.
constexpr uint64_t kMaxModelBytes = (uint64_t{1} << 31) - 1;

// All bytes of `file` (opened by open_binary), read to its end or to
// `most_bytes`, whichever comes first: a file past that size, or a pipe or
// device that gives more, is refused with ValueError "PATH holds more than N
// bytes, " followed by `past`. A pipe is read as its writer writes.
py::bytes read_bounded_bytes(const py::object& file, const py::object& path, uint64_t most_bytes,
                             const std::string& past);
// read_bounded_bytes to kMaxModelBytes.
py::bytes read_model_bytes(const py::object& file, const py::object& path);
// The file at `path` read by read_bounded_bytes.
py::bytes read_bounded_file(const py::object& path, uint64_t most_bytes, const std::string& past);
// The file at `path` read by read_model_bytes.
py::bytes read_binary_file(const py::object& path);
// The place note "reading file PATH" that a failure to read or parse a file gains.
Place reading_file(const py::object& path);

// Whether `value` is a path given as text or as an os.PathLike. Bytes are left
// out: the readers that take a path or the model's bytes take bytes as the model.
bool is_text_or_path_like(const py::handle& value);
// TypeError for an `input_model` that is neither a path (text or os.PathLike)
// nor the model's bytes, naming the argument and what it takes.
[[noreturn]] void refuse_model_argument(const py::handle& input_model);
// Whether `value` is a path in any of os.fspath's forms: text, bytes or an os.PathLike.
bool is_path(const py::handle& value);
// A path given as text, bytes or an os.PathLike (os.fspath's forms) as the
// text os.fsdecode gives for it; anything else is refused with os.fspath's TypeError.
py::str given_path(const py::handle& path);

// Paths in C++ are the bytes the file system names a file by. A Python path
// (text, bytes or os.PathLike) as those bytes (os.fsencode): a name that is not
// UTF-8, which Python gives as text with surrogate escapes, keeps its bytes.
std::string path_bytes(const py::handle& path);
// Such bytes as the Python text of the path (os.fsdecode), as Python calls take it.
py::str path_text(const std::string& path);
// `name` in `folder`, as os.path.join joins them (an absolute name stands alone).
std::string joined_path(const std::string& folder, const std::string& name);

// A path a library that takes only UTF-8 paths opens the file or folder at
// `path` by, while this lives: `path` itself where it is UTF-8, else the name
// of a descriptor open on it under /proc/self/fd.
class Utf8Path {
 public:
  explicit Utf8Path(const std::string& path);
  ~Utf8Path();
  Utf8Path(const Utf8Path&) = delete;
  Utf8Path& operator=(const Utf8Path&) = delete;
  const py::str& text() const { return text_; }

 private:
  int descriptor_ = -1;
  py::str text_;
};

// The path with every link and ".." resolved.
std::string real_path(const py::handle& path);
std::string real_path(const std::string& path);
bool is_file(const std::string& path);
// Whether anything stands at `path`, a broken link included (os.path.lexists).
bool path_exists(const std::string& path);
// Whether `path` is absolute (os.path.isabs).
bool is_absolute(const std::string& path);
// Whether a regular file stands at `path` (through links); false when nothing
// does. Anything else (a FIFO, a folder, a device) is refused with ValueError
// naming `what` and the path before anything opens it: opening a FIFO blocks.
bool regular_file_or_nothing(const std::string& path, const std::string& what);
uint64_t file_size(const std::string& path);
// Whether the resolved `path` lies in the resolved `folder` or below it.
bool lies_within(const std::string& folder, const std::string& path);

}  // namespace zk
