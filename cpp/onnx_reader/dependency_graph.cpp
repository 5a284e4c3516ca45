// The tensor dependency graph: graph inputs, initializers and node outputs,
// an edge from every input of a node to each of its outputs, trimmed to the
// requested part of the model.
#include "importing/tensor_graph.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

Names texts(const py::handle& repeated) {
  Names names;
  for (const auto& item : repeated) names.push_back(item.cast<std::string>());
  return names;
}

}  // namespace

void ONNXImporter::generate_import_graph() {
  TensorGraph tensors;
  for (const auto& input : onnx_graph.attr("input")) tensors.add_node(input.attr("name").cast<std::string>());
  for (const auto& tensor : onnx_graph.attr("initializer")) tensors.add_node(tensor.attr("name").cast<std::string>());
  size_t position = 0;
  for (const auto& node : onnx_graph.attr("node")) {
    const Names outputs = texts(node.attr("output"));
    for (const std::string& output : outputs) tensors.add_node(output);
    tensors.link(texts(node.attr("input")), outputs, node.attr("op_type").cast<std::string>(),
                 std::to_string(position++));
  }
  tensors.trim(trim_output_names, trim_input_names, output_names, input_names);
  tensors.write(Graph(import_nxgraph));
}

}  // namespace zk::onnx_reader
