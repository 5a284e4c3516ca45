// Stored data of a model file as numpy arrays: read-only views over the file's
// bytes, so that tensors sharing a buffer share its memory. What all tensors
// refer to together is bounded by a multiple of the file's size: FlatBuffers
// lets many tables point at one buffer, and each reference becomes data of its
// own in a converted model.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "core/python.h"

namespace zk::importing {

// Room for a model whose tensors reuse data now and then (the same weights
// twice, one buffer of zeros for every bias), far below what a file of shared
// references can ask for.
constexpr size_t kStoredDataTimesFileSize = 8;
constexpr size_t kLeastStoredDataBound = size_t{64} << 20;

// What the tensors of a model whose files hold `file_size` bytes may refer to together.
inline size_t stored_data_bound(size_t file_size) {
  return file_size > (SIZE_MAX - kLeastStoredDataBound) / kStoredDataTimesFileSize
             ? SIZE_MAX
             : std::max(kLeastStoredDataBound, kStoredDataTimesFileSize * file_size);
}

class StoredData {
 public:
  StoredData() = default;
  explicit StoredData(py::bytes file) : file_(std::move(file)) {}

  // `count` values of `dtype` stored at `data`, a position inside the file;
  // `owner` gives the tensor's name for the error past the bound.
  py::array view(const void* data, size_t count, const py::dtype& dtype, const std::function<std::string()>& owner);

 private:
  py::bytes file_;
  size_t referenced_ = 0;
};

}  // namespace zk::importing
