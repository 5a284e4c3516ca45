// Cuts the imported graph at requested inputs and outputs; called by callers
// only, never by run. The nodes that fed only a new input stay for prune_graph.
#include "core/say.h"
#include "importing/graph_cut.h"
#include "importing/graph_edits.h"
#include "importing/subgraph_names.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

// The node the import left for a requested tensor: its own, or the one that
// carries it since (an operator that passes its input on, a model output laid
// back into the model's batches, as run names outputs). A name no node carries
// is kept as requested, for the warning to name.
py::list carrying_nodes(const TFLiteImporter& importer, const Graph& nodes, const py::handle& names) {
  py::list found;
  for (const auto& name : names) {
    const auto index = py::isinstance<py::str>(name) && !nodes.has(name.cast<std::string>())
                           ? importer.tensor_named(name.cast<std::string>())
                           : std::nullopt;
    if (index && importer.is_mapped(*index) && nodes.has(importer.node_of(*index))) {
      found.append(py::str(importer.node_of(*index)));
    } else {
      found.append(name);
    }
  }
  return found;
}

// A tensor of the model whose node the import folded into its readers (a
// space-to-batch a convolution takes as its own) or pruned: the cut is made
// while importing.
void say_gone_tensors(const TFLiteImporter& importer, const Graph& nodes, const char* side, const py::list& names) {
  for (const auto& name : names) {
    if (!py::isinstance<py::str>(name) || nodes.has(name.cast<std::string>())) continue;
    if (!importer.tensor_named(name.cast<std::string>())) continue;
    const std::string line = std::string("Requested ") + side +
                             " %s is a tensor of the model that the imported graph no longer holds (folded into the "
                             "layers that read it, or needed by no output): subgraph_names cuts at it while importing";
    say(line.c_str(), name);
  }
}

}  // namespace

void TFLiteImporter::find_subgraph() {
  const Graph nodes = graph();
  const py::list inputs = carrying_nodes(*this, nodes, importing::requested_side(trim_input_names, "trim_input_names"));
  const py::list requested_outputs = importing::requested_side(trim_output_names, "trim_output_names");
  const py::list outputs = carrying_nodes(*this, nodes, requested_outputs);
  if (!all_nodes(nodes, inputs) || !all_nodes(nodes, outputs)) {
    say(messages::missing_subgraph_names);
    say_missing_nodes("input", nodes, inputs);
    say_missing_nodes("output", nodes, outputs);
    say_gone_tensors(*this, nodes, "input", inputs);
    say_gone_tensors(*this, nodes, "output", outputs);
    return;
  }
  const auto needed = importing::cut_graph_at_inputs(nodes, inputs, py::len(outputs) > 0 ? outputs : output_names,
                                                     "find_subgraph");
  input_names = needed_inputs(importing::inputs_after_cut(inputs, input_names),
                              [&needed](const std::string& name) { return needed.count(name) != 0; });
  // As run does: the outputs held in space are laid back under their own
  // names first, then each output is named by the node that carries it.
  if (py::len(requested_outputs) > 0) output_names = requested_outputs;
  lay_back_outputs();
  output_names = carrying_nodes(*this, nodes, output_names);
}

}  // namespace zk::tflite_reader
