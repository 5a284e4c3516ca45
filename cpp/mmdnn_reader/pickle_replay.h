// The weight file as the unpickler reads it again to find where it failed:
// each read gives exactly the bytes asked for, and FRAME opcodes are left out
// (the unpickler would take a whole frame in one read), so that the offset
// reached when it fails is the end of the opcode it was running.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/python.h"

namespace zk::mmdnn_reader {

class ReplayFile {
 public:
  // The file at `path` from the pickle's `start`, without the FRAME opcodes at `frames`.
  ReplayFile(const std::string& path, uint64_t start, std::vector<uint64_t> frames);

  // What the unpickler reads: an object with read(n) and readline().
  const py::object& reader() const { return reader_; }
  // The offset in the file just past the last byte read.
  uint64_t offset() const;

 private:
  struct Position;
  std::shared_ptr<Position> position_;
  py::object reader_;
};

}  // namespace zk::mmdnn_reader
