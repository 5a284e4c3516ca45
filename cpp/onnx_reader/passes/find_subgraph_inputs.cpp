// Requested subgraph inputs become model inputs, cut off from their producers.
#include "core/say.h"
#include "importing/graph_cut.h"
#include "importing/graph_edits.h"
#include "importing/subgraph_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::find_subgraph_inputs() {
  const Graph nodes = graph();
  const py::list inputs = importing::requested_side(trim_input_names, "trim_input_names");
  const py::list outputs = importing::requested_side(trim_output_names, "trim_output_names");
  const bool inputs_found = all_nodes(nodes, inputs);
  if (!inputs_found) {
    say("WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
    say_missing_nodes("input", nodes, inputs);
  }
  if (!all_nodes(nodes, outputs)) {
    say("WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
    say_missing_nodes("output", nodes, outputs);
  }
  if (!inputs_found || py::len(inputs) == 0) return;
  importing::cut_graph_at_inputs(nodes, inputs, output_names, "find_subgraph_inputs");
  // Model inputs the part after the cut does not read leave with the unread ones.
  input_names = importing::inputs_after_cut(inputs, input_names);
}

}  // namespace zk::onnx_reader
