/*
 * Gives the unpickler a file-like object whose read and readline are C functions over one shared
 * file position, starting where the pickle starts. Before each read, pass_frames moves the
 * position past any 9-byte FRAME header that starts exactly there, so those headers never reach
 * the unpickler. offset() reports how far reading has reached.
 */
#include "mmdnn_reader/pickle_replay.h"

#include <fstream>

namespace zk::mmdnn_reader {
namespace {

// A FRAME opcode and its 8-byte length.
constexpr uint64_t kFrameBytes = 9;

}  // namespace

// The unpickler reads once or twice an opcode: read and readline are plain C
// functions over the file, without pybind11's call or a Python file's.
struct ReplayFile::Position {
  std::ifstream file;
  uint64_t offset = 0;
  std::vector<uint64_t> frames;
  size_t next_frame = 0;

  // Steps over the frames that start where the next read would.
  void pass_frames() {
    const uint64_t before = offset;
    // The frame offsets are taken in order. A listed frame at or before the position is used up,
    // and one that starts exactly at the position is skipped: a frame at 100 moves offset 100 to
    // 109.
    while (next_frame < frames.size() && frames[next_frame] <= offset) {
      if (frames[next_frame] == offset) offset += kFrameBytes;
      ++next_frame;
    }
    if (offset != before) file.seekg(static_cast<std::streamoff>(offset));
  }

  static Position& of(PyObject* capsule) {
    return **static_cast<std::shared_ptr<Position>*>(PyCapsule_GetPointer(capsule, nullptr));
  }

  static PyObject* read(PyObject* capsule, PyObject* size) {
    Position& position = of(capsule);
    const Py_ssize_t wanted = PyLong_AsSsize_t(size);
    // PyLong_AsSsize_t gives -1 with an error set on overflow; only a plain negative size needs an
    // error of its own.
    if (wanted < 0) {
      if (!PyErr_Occurred()) PyErr_SetString(PyExc_ValueError, "read() of a negative size");
      return nullptr;
    }
    position.pass_frames();
    PyObject* data = PyBytes_FromStringAndSize(nullptr, wanted);
    if (data == nullptr) return nullptr;
    position.file.read(PyBytes_AS_STRING(data), wanted);
    const Py_ssize_t got = position.file.gcount();
    // Clears eof after a short read so that later reads can still run.
    position.file.clear();
    position.offset += static_cast<uint64_t>(got);
    // Shrinks the bytes object to what was read; at the file's end the unpickler gets fewer bytes
    // than it asked for.
    if (got < wanted && _PyBytes_Resize(&data, got) != 0) return nullptr;
    return data;
  }

  static PyObject* readline(PyObject* capsule, PyObject* /*unused*/) {
    Position& position = of(capsule);
    position.pass_frames();
    std::string line;
    std::getline(position.file, line);
    // A last line without '\n' is returned as it is.
    if (!position.file.eof()) line += '\n';
    position.file.clear();
    position.offset += line.size();
    return PyBytes_FromStringAndSize(line.data(), static_cast<Py_ssize_t>(line.size()));
  }
};

ReplayFile::ReplayFile(const std::string& path, uint64_t start, std::vector<uint64_t> frames)
    : position_(std::make_shared<Position>()) {
  position_->file.open(path, std::ios::binary);
  position_->file.seekg(static_cast<std::streamoff>(start));
  position_->offset = start;
  position_->frames = std::move(frames);
  // The functions hold the position through a capsule that shares it.
  const auto capsule = py::reinterpret_steal<py::object>(
      PyCapsule_New(new std::shared_ptr<Position>(position_), nullptr, [](PyObject* self) {
        delete static_cast<std::shared_ptr<Position>*>(PyCapsule_GetPointer(self, nullptr));
      }));
  if (!capsule) throw py::error_already_set();
  // Static, because PyCFunction_New keeps a pointer to the definition for as long as the function
  // lives.
  static PyMethodDef read{"read", &Position::read, METH_O, nullptr};
  static PyMethodDef readline{"readline", &Position::readline, METH_NOARGS, nullptr};
  const auto function = [&capsule](PyMethodDef& method) {
    PyObject* made = PyCFunction_New(&method, capsule.ptr());
    if (made == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  };
  reader_ = import("types").attr("SimpleNamespace")(py::arg("read") = function(read),
                                                     py::arg("readline") = function(readline));
}

uint64_t ReplayFile::offset() const { return position_->offset; }

}  // namespace zk::mmdnn_reader
