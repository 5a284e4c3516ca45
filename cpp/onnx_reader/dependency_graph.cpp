// The tensor dependency graph: graph inputs, initializers and node outputs,
// an edge from every input of a node to each of its outputs, trimmed to the
// requested part of the model.
#include <limits>
#include <unordered_map>

#include "core/errors.h"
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

// What gave each tensor its value: a graph input, an initializer (also when it is
// listed among the inputs too, as older exporters list them) or a node, by its
// place in the graph. A node's output that already has one leaves two values
// under one name, and the nodes reading it would read either.
class Writers {
 public:
  static constexpr size_t kInput = std::numeric_limits<size_t>::max();
  static constexpr size_t kInitializer = kInput - 1;

  explicit Writers(const py::handle& nodes) : nodes_(nodes) {}

  void add_input(const std::string& name) { writers_.emplace(name, kInput); }
  void add_initializer(const std::string& name) { writers_[name] = kInitializer; }
  // A graph input that no initializer gives a value.
  bool is_fed(const std::string& name) const { return writers_.at(name) == kInput; }

  // An omitted optional output (the empty name) gives no value.
  void add_output(const std::string& name, size_t node) {
    if (name.empty()) return;
    const auto [found, added] = writers_.emplace(name, node);
    if (added) return;
    raise_value_error(described(node) + " writes tensor " + name + ", which " + earlier(found->second, node) +
                      ": the graph is not in single static assignment form (each tensor written once)");
  }

 private:
  std::string described(size_t position) const { return described_node(nodes_[py::int_(position)], position); }

  std::string earlier(size_t writer, size_t node) const {
    if (writer == kInput) return "is also a graph input";
    if (writer == kInitializer) return "is also an initializer";
    if (writer == node) return "it lists twice among its outputs";
    return described(writer) + " writes too";
  }

  py::handle nodes_;
  std::unordered_map<std::string, size_t> writers_;
};

// The tensor an initializer gives, dense or sparse (a sparse one is named by its values).
void add_initializer_tensor(const std::string& name, TensorGraph& tensors, Writers& writers) {
  tensors.add_node(name);
  writers.add_initializer(name);
}

}  // namespace

// Every name is read here first, so a name that is not text is refused here.
void ONNXImporter::generate_import_graph() {
  TensorGraph tensors;
  const py::object nodes = onnx_graph.attr("node");
  Writers writers(nodes);
  size_t position = 0;
  Names inputs;
  for (const auto& input : onnx_graph.attr("input")) {
    inputs.push_back(text(input.attr("name"), "Graph input " + std::to_string(position++) + "'s name"));
    tensors.add_node(inputs.back());
    writers.add_input(inputs.back());
  }
  position = 0;
  for (const auto& tensor : onnx_graph.attr("initializer")) {
    const std::string what = "Initializer " + std::to_string(position++) + "'s name";
    add_initializer_tensor(text(tensor.attr("name"), what), tensors, writers);
  }
  position = 0;
  for (const auto& tensor : onnx_graph.attr("sparse_initializer")) {
    const std::string what = "Sparse initializer " + std::to_string(position++) + "'s name";
    add_initializer_tensor(text(tensor.attr("values").attr("name"), what), tensors, writers);
  }
  for (const std::string& input : inputs) {
    if (writers.is_fed(input)) tensors.mark_fed(input);
  }
  position = 0;
  for (const auto& output : output_names) text(output, "Graph output " + std::to_string(position++) + "'s name");
  position = 0;
  for (const auto& node : nodes) {
    const std::string owner = "Node " + std::to_string(position) + "'s";
    const Names outputs = texts(node.attr("output"), owner + " output");
    for (const std::string& output : outputs) {
      writers.add_output(output, position);
      tensors.add_node(output);
    }
    tensors.link(texts(node.attr("input"), owner + " input"), outputs, text(node.attr("op_type"), owner + " op_type"),
                 std::to_string(position++));
    note_model_node_outputs(node);
  }
  trimmed_ = tensors.trim(trim_output_names, trim_input_names, output_names, input_names);
  tensors.write(Graph(import_nxgraph));
}

}  // namespace zk::onnx_reader
