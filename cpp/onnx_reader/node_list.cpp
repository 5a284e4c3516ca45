/*
 * Holds a model's nodes as parallel vectors (node object, op type, input names, output names and
 * position in the proto list), all indexed by the same position. picked copies a chosen subset
 * with all five entries kept together, and producers maps each output name to the node that makes
 * it.
 */
#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {
namespace {

Names names(const py::handle& repeated) {
  Names found;
  for (const auto& name : repeated) found.push_back(name.cast<std::string>());
  return found;
}

}  // namespace

NodeList::NodeList(const py::handle& proto_nodes) {
  for (const auto& node : proto_nodes) {
    nodes.push_back(py::reinterpret_borrow<py::object>(node));
    op_types.push_back(node.attr("op_type").cast<std::string>());
    inputs.push_back(names(node.attr("input")));
    outputs.push_back(names(node.attr("output")));
    // listed.size() before the push is the count so far, so entries run 0, 1, 2… in proto order;
    // picked copies them, so a picked list still tells each node's place in the full list.
    listed.push_back(listed.size());
  }
}

// Positions may be reordered or repeated; each must be below size(), since operator[] does no
// bound check.
NodeList NodeList::picked(const std::vector<size_t>& positions) const {
  NodeList list;
  for (const size_t position : positions) {
    list.nodes.push_back(nodes[position]);
    list.op_types.push_back(op_types[position]);
    list.inputs.push_back(inputs[position]);
    list.outputs.push_back(outputs[position]);
    list.listed.push_back(listed[position]);
  }
  return list;
}

std::unordered_map<std::string, size_t> NodeList::producers() const {
  std::unordered_map<std::string, size_t> made_by;
  for (size_t position = 0; position < size(); ++position) {
    for (const std::string& name : outputs[position]) {
      // Empty names, which stand for omitted optional outputs, are skipped; emplace keeps the
      // first position when two nodes name the same output.
      if (!name.empty()) made_by.emplace(name, position);
    }
  }
  return made_by;
}

}  // namespace zk::onnx_reader
