// Where each initializer's raw bytes lie in the serialised model, so that its
// array can be a view of the model's bytes instead of a copy of them.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::onnx_reader {

struct RawSpan {
  std::string name;
  size_t offset = 0, size = 0;
};

// One span per initializer of the model's graph, in order; nothing when the
// bytes hold anything a plain writer does not write (a field given twice, a
// group, a truncated field): the protobuf parse alone is then trusted.
std::optional<std::vector<RawSpan>> initializer_raw_spans(std::string_view model);

}  // namespace zk::onnx_reader
