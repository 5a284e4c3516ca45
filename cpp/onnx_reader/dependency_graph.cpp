// The tensor dependency graph: graph inputs, initializers and node outputs,
// an edge from every input of a node to each of its outputs, trimmed to the
// requested part of the model.
#include "core/escape.h"
#include "importing/tensor_graph.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// A string field as protobuf hands it over: text, or bytes where the file's
// are not UTF-8, which every later step would fail to decode.
std::string text(const py::handle& value, const std::string& what) {
  const std::string content = value.cast<std::string>();
  if (py::isinstance<py::bytes>(value)) model_text(content.data(), content.size(), what);
  return content;
}

Names texts(const py::handle& repeated, const std::string& what) {
  Names names;
  for (const auto& item : repeated) names.push_back(text(item, what + " " + std::to_string(names.size())));
  return names;
}

}  // namespace

// Every name is read here first, so a name that is not text is refused here.
void ONNXImporter::generate_import_graph() {
  TensorGraph tensors;
  size_t position = 0;
  for (const auto& input : onnx_graph.attr("input")) {
    tensors.add_node(text(input.attr("name"), "Graph input " + std::to_string(position++) + "'s name"));
  }
  position = 0;
  for (const auto& tensor : onnx_graph.attr("initializer")) {
    tensors.add_node(text(tensor.attr("name"), "Initializer " + std::to_string(position++) + "'s name"));
  }
  position = 0;
  for (const auto& output : output_names) text(output, "Graph output " + std::to_string(position++) + "'s name");
  position = 0;
  for (const auto& node : onnx_graph.attr("node")) {
    const std::string owner = "Node " + std::to_string(position) + "'s";
    const Names outputs = texts(node.attr("output"), owner + " output");
    for (const std::string& output : outputs) tensors.add_node(output);
    tensors.link(texts(node.attr("input"), owner + " input"), outputs, text(node.attr("op_type"), owner + " op_type"),
                 std::to_string(position++));
  }
  tensors.trim(trim_output_names, trim_input_names, output_names, input_names);
  tensors.write(Graph(import_nxgraph));
}

}  // namespace zk::onnx_reader
