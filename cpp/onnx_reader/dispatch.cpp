// The node walk: every node with an output in the trimmed tensor graph goes,
// producers first, to its handler, found by op_type among the registered handler names only, or to
// import_unknown.
#include <string>
#include <vector>

#include "core/escape.h"
#include "core/place_notes.h"
#include "core/placed_errors.h"
#include "core/say.h"
#include "importing/subgraph_names.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/node_labels.h"
#include "onnx_reader/node_order.h"

namespace zk::onnx_reader {
namespace {

bool has_output_in(const py::handle& onnx_node, const Graph& tensors) {
  for (const auto& output : onnx_node.attr("output")) {
    if (tensors.has(output)) return true;
  }
  return false;
}

// Requested inputs the node produces become model inputs in its place. The
// input list holds them once the tensor graph is cut there; a side left whole
// (a name the model lacks) cuts nowhere.
bool cut_at_requested_inputs(ONNXImporter& importer, const NodeList& onnx_nodes, size_t position,
                             const Graph& tensors) {
  const Names& outputs = onnx_nodes.outputs[position];
  const auto cut = importing::outputs_cut(outputs, importer.input_names, tensors, importer.graph());
  for (const size_t i : cut) importer.add_cut_input(outputs[i]);
  return !cut.empty();
}

// The node's outputs, as the graph names their nodes.
Names node_outputs(const py::handle& onnx_node) {
  Names names;
  for (const auto& output : onnx_node.attr("output")) names.push_back(py::str(output));
  return names;
}

std::string first_output(const py::handle& onnx_node) {
  const py::object outputs = onnx_node.attr("output");
  return py::len(outputs) ? py::str(outputs[py::int_(0)]).cast<std::string>() : "";
}

// A message that names the node already, by its name or (when it has none) by
// its first output, needs no note.
Place node_place(const py::handle& onnx_node, size_t position) {
  const std::string own_name = model_node_name(onnx_node);
  const std::string name = own_name.empty() ? first_output(onnx_node) : own_name;
  const std::string where = "at " + described_node(onnx_node, position);
  if (name.empty()) return {where, {}};
  return {where, {name}};
}

}  // namespace

std::string described_node(const py::handle& onnx_node, size_t position) {
  const std::string op_type = py::str(onnx_node.attr("op_type"));
  const std::string own_name = model_node_name(onnx_node);
  const std::string first = first_output(onnx_node);
  if (own_name.empty() && first.empty()) {
    return op_type + " node " + std::to_string(position) + " of the graph, whose first output has no name";
  }
  return op_type + " node " + node_label(own_name, first);
}

void ONNXImporter::note_not_imported(const py::handle& onnx_node, bool has_handler) {
  const std::string op_type = onnx_node.attr("op_type").cast<std::string>();
  const std::string own_name = model_node_name(onnx_node);
  const Graph nodes = graph();
  for (const auto& output : onnx_node.attr("output")) {
    const std::string tensor = py::str(output);
    if (tensor.empty() || nodes.has(tensor)) continue;
    // A named node with the output in question; one without a name by its first output.
    const std::string node = own_name.empty() ? node_label(onnx_node) : node_label(own_name, tensor);
    not_imported_.note(tensor, op_type, node, has_handler);
  }
}

void ONNXImporter::raise_missing_input(const std::string& tensor, size_t position, const std::string& reader) const {
  raise_placed_key_error(py::str(tensor), tensor.empty() ? "input " + std::to_string(position) +
                                                               " is left out; node " + reader + " needs it"
                                                         : not_imported_.needed_by(tensor, reader));
}

// A handler that linked an input no node produces made an empty node of it,
// which the passes after the walk would meet without a record.
void ONNXImporter::refuse_inputs_without_node(const py::handle& onnx_node) const {
  const Graph nodes = graph();
  size_t position = 0;
  for (const auto& input : onnx_node.attr("input")) {
    const std::string tensor = py::str(input);
    if (!tensor.empty() && nodes.has(tensor) && py::len(nodes.node(tensor).dict()) == 0) {
      nodes.remove_node(tensor);
      raise_missing_input(tensor, position, node_label_with_op(onnx_node));
    }
    ++position;
  }
}

const NodeList& ONNXImporter::node_list() const {
  if (!node_list_) node_list_.emplace(canonical_nodes(onnx_graph.attr("node")));
  return *node_list_;
}

void ONNXImporter::note_made_nodes(size_t position, size_t nodes_before) {
  const Graph nodes = graph();
  const size_t size = nodes.size();
  if (size <= nodes_before) return;
  for (const std::string& made : nodes.newest(size - nodes_before)) {
    made_at_.insert_or_assign(made, position);
  }
}

void ONNXImporter::import_nodes(const py::object& self) {
  const Graph tensors(import_nxgraph);
  const NodeList& onnx_nodes = node_list();
  raw_integers_.start(graph(), onnx_nodes);
  for (size_t node_position = 0; node_position < onnx_nodes.size(); ++node_position) {
    const py::object& onnx_node = onnx_nodes.nodes[node_position];
    const size_t listed = onnx_nodes.listed[node_position];
    if (!has_output_in(onnx_node, tensors)) continue;
    const size_t nodes_before = graph().size();
    if (cut_at_requested_inputs(*this, onnx_nodes, node_position, tensors)) {
      note_made_nodes(node_position, nodes_before);
      continue;
    }
    py::object handler = handler_names().find(self, onnx_nodes.op_types[node_position]);
    const bool has_handler = !handler.is_none();
    if (!has_handler) handler = self.attr("import_unknown");
    placed([&] {
      // A node without a handler is not imported, whatever it reads: that line speaks.
      if (has_handler) {
        require_four_dims(*this, onnx_node);
        refuse_complex_inputs(graph(), onnx_node, listed);
        raw_integers_.check_reader(onnx_nodes, node_position, "Node " + node_label(onnx_node) + ": ");
      }
      handler(onnx_node);
    }, [&] { return node_place(onnx_node, listed); });
    note_added_nodes(onnx_node, nodes_before);
    note_made_nodes(node_position, nodes_before);
    raw_integers_.note_outputs(onnx_nodes, node_position);
    refuse_inputs_without_node(onnx_node);
    note_not_imported(onnx_node, has_handler);
    folding_budget_.spend_values(graph(), nodes_before, node_outputs(onnx_node), line_namer());
  }
}

namespace {

// The node's fields on one line, in their text form's words, each name kept short.
std::string node_fields(const py::handle& node) {
  const auto field = [](const char* key, const py::handle& value) {
    return std::string(key) + ": \"" + kept_short(value.cast<std::string>()) + "\"";
  };
  std::vector<std::string> fields{field("name", node.attr("name")), field("op_type", node.attr("op_type"))};
  if (!node.attr("domain").cast<std::string>().empty()) fields.push_back(field("domain", node.attr("domain")));
  for (const auto& name : node.attr("input")) fields.push_back(field("input", name));
  for (const auto& name : node.attr("output")) fields.push_back(field("output", name));
  for (const auto& attribute : node.attr("attribute")) fields.push_back(field("attribute", attribute.attr("name")));
  std::string line;
  for (const auto& text : fields) line += (line.empty() ? "" : " ") + text;
  return line;
}

}  // namespace

void bind_unknown_handler(ImporterClass& cls) {
  cls.def("import_unknown", [](const ONNXImporter&, const py::object& node) {
    say(node_fields(node));
    say("Unsupported Op Type: " + kept_short(node.attr("op_type").cast<std::string>()));
  }, py::arg("node"));
}

}  // namespace zk::onnx_reader
