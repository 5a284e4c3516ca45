// Requested subgraph inputs become model inputs, cut off from their producers.
#include "core/escape.h"
#include "core/say.h"
#include "importing/graph_cut.h"
#include "importing/graph_edits.h"
#include "importing/subgraph_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

// Requested outputs that are no nodes: where the dependency graph cut the model
// there, a pass folded the tensor into the node the output list names now (a
// QuantizeLinear into the layer it quantizes), which is said; any other is
// missing, and the model's outputs stay.
void ONNXImporter::say_outputs_not_found(const Graph& nodes, const py::list& outputs) const {
  // The tensor graph's trim said already what it did not find.
  if (!trimmed_.outputs_cut) return;
  if (py::len(outputs) != py::len(output_names)) {
    say("WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
    say_missing_nodes("output", nodes, outputs);
    return;
  }
  for (size_t i = 0; i < py::len(outputs); ++i) {
    const py::object requested = outputs[py::int_(i)];
    if (nodes.has(requested.cast<std::string>())) continue;
    const std::string given = py::str(output_names[i]).cast<std::string>();
    say("Requested output " + kept_short(requested.cast<std::string>()) + " is node " + line_name(given) +
        "'s output: the import folded it into that node, and the model is cut there");
  }
}

void ONNXImporter::find_subgraph_inputs() {
  const Graph nodes = graph();
  const py::list inputs = importing::requested_side(trim_input_names, "trim_input_names");
  const py::list outputs = importing::requested_side(trim_output_names, "trim_output_names");
  const bool inputs_found = all_nodes(nodes, inputs);
  if (!inputs_found && trimmed_.inputs_cut) {
    say("WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
    say_missing_nodes("input", nodes, inputs, trimmed_.inputs_past_outputs);
  }
  if (!all_nodes(nodes, outputs)) say_outputs_not_found(nodes, outputs);
  if (!inputs_found || py::len(inputs) == 0) return;
  importing::cut_graph_at_inputs(nodes, inputs, output_names, "find_subgraph_inputs", inputs,
                                 [](const std::string& node) { return node; });
  // A filter clean_filters turned as stored data is now fed: in that order.
  for (const auto& name : inputs) {
    const auto turned = turned_filters_.find(name.cast<std::string>());
    if (turned != turned_filters_.end()) note_input_order(turned->first, turned->second);
  }
  // Model inputs the part after the cut does not read leave with the unread ones.
  input_names = importing::inputs_after_cut(inputs, input_names);
}

}  // namespace zk::onnx_reader
