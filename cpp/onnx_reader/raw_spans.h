// Where each initializer and its raw bytes lie in the serialised model, so that
// its array can be a view of the model's bytes instead of a copy of them, and the
// message can be parsed without those bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk::onnx_reader {

// A length-delimited field: where its key, its bytes and the next field begin.
// All zero for a field that is absent.
struct Extent {
  size_t key = 0, bytes = 0, end = 0;
  size_t size() const { return end - bytes; }
};

struct RawSpan {
  std::string name;
  Extent tensor;  // the initializer, within the graph
  Extent raw;     // its raw_data
};

struct InitializerLayout {
  Extent graph;
  std::vector<RawSpan> initializers;  // in order
};

// Every initializer of the model's graph; nothing when the bytes hold anything
// a plain writer does not write (a field given twice, a group, a truncated
// field): the protobuf parse alone is then trusted.
std::optional<InitializerLayout> initializer_layout(std::string_view model);

// The model's bytes with every initializer's raw_data left out: parsed, they
// give the same message but for those fields.
std::string without_raw_data(std::string_view model, const InitializerLayout& layout);

}  // namespace zk::onnx_reader
