// A graph's node list with what the node walk and its checks read of each
// node, read from the protobuf messages once.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk::onnx_reader {

struct NodeList {
  // `proto_nodes`: a GraphProto's node field, whose names the tensor graph has
  // already read as text.
  explicit NodeList(const py::handle& proto_nodes);

  size_t size() const { return nodes.size(); }

  std::vector<py::object> nodes;
  std::vector<std::string> op_types;
  std::vector<Names> inputs;
  std::vector<Names> outputs;
};

}  // namespace zk::onnx_reader
