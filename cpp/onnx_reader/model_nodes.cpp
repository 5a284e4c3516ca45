// Which node of the model each import-graph node stands for, so that lines
// name the model's nodes while the import graph keeps tensor names.
#include <unordered_set>

#include "onnx_reader/importer.h"
#include "onnx_reader/node_labels.h"

namespace zk::onnx_reader {

void ONNXImporter::note_model_node_outputs(const py::handle& onnx_node) {
  const std::string name = model_node_name(onnx_node);
  if (name.empty()) return;
  for (const auto& output : onnx_node.attr("output")) {
    const std::string tensor = py::str(output);
    if (!tensor.empty()) model_nodes_.emplace(tensor, ModelNode{name, tensor});
  }
}

// A node a handler added beside the outputs (a reshape, a constant of a
// lowering) is named as the model node itself.
void ONNXImporter::note_added_nodes(const py::handle& onnx_node, size_t nodes_before) {
  const Graph nodes = graph();
  const size_t size = nodes.size();
  if (size <= nodes_before) return;
  std::unordered_set<std::string> outputs;
  for (const auto& output : onnx_node.attr("output")) outputs.insert(py::str(output));
  const ModelNode model_node{model_node_name(onnx_node), first_named_output(onnx_node)};
  for (const std::string& added : nodes.newest(size - nodes_before)) {
    if (outputs.count(added) == 0) model_nodes_.emplace(added, model_node);
  }
}

std::string ONNXImporter::line_name(const std::string& node) const {
  const auto found = model_nodes_.find(node);
  return found == model_nodes_.end() ? node : node_label(found->second.name, found->second.output);
}

}  // namespace zk::onnx_reader
