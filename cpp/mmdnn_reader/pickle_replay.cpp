#include "mmdnn_reader/pickle_replay.h"

namespace zk::mmdnn_reader {

// A FRAME opcode and its 8-byte length.
constexpr uint64_t kFrameBytes = 9;

struct ReplayFile::Position {
  py::object file;
  uint64_t offset = 0;
  std::vector<uint64_t> frames;
  size_t next_frame = 0;

  // Steps over the frames that start where the next read would.
  void pass_frames() {
    const uint64_t before = offset;
    while (next_frame < frames.size() && frames[next_frame] <= offset) {
      if (frames[next_frame] == offset) offset += kFrameBytes;
      ++next_frame;
    }
    if (offset != before) file.attr("seek")(offset);
  }

  py::object read(const char* method, const py::args& arguments) {
    pass_frames();
    py::object data = file.attr(method)(*arguments);
    offset += py::len(data);
    return data;
  }
};

ReplayFile::ReplayFile(const py::object& file, uint64_t start, std::vector<uint64_t> frames)
    : position_(std::make_shared<Position>()) {
  position_->file = file;
  position_->offset = start;
  position_->frames = std::move(frames);
  file.attr("seek")(start);
  const std::shared_ptr<Position> position = position_;
  reader_ = import("types").attr("SimpleNamespace")(
      py::arg("read") = py::cpp_function([position](const py::args& size) { return position->read("read", size); }),
      py::arg("readline") = py::cpp_function([position](const py::args& size) { return position->read("readline", size); }));
}

uint64_t ReplayFile::offset() const { return position_->offset; }

}  // namespace zk::mmdnn_reader
