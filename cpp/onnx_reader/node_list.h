// A graph's node list with what the node walk and its checks read of each
// node, read from the protobuf messages once.
#pragma once

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk::onnx_reader {

struct NodeList {
  // `proto_nodes`: a GraphProto's node field, whose names the tensor graph has
  // already read as text.
  explicit NodeList(const py::handle& proto_nodes);

  // The entries at `positions`, in that order, each keeping its place in the model's list.
  NodeList picked(const std::vector<size_t>& positions) const;

  size_t size() const { return nodes.size(); }
  // Each tensor's producer: the first node that lists it as an output.
  std::unordered_map<std::string, size_t> producers() const;

  std::vector<py::object> nodes;
  std::vector<std::string> op_types;
  std::vector<Names> inputs;
  std::vector<Names> outputs;
  // Each entry's place in the model's list, which lines that name a node by
  // its place give.
  std::vector<size_t> listed;

 private:
  NodeList() = default;
};

}  // namespace zk::onnx_reader
