// Requested subgraph inputs become model inputs, cut off from their producers.
#include "core/say.h"
#include "importing/graph_edits.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::find_subgraph_inputs() {
  const Graph nodes = graph();
  const bool inputs_found = all_nodes(nodes, trim_input_names);
  if (!inputs_found) {
    say("WARNING: Cannot find all provided subgraph input                names in the graph, using model defaults.");
    say_missing_nodes("input", nodes, trim_input_names);
  }
  if (!all_nodes(nodes, trim_output_names)) {
    say("WARNING: Cannot find all provided subgraph output                names in the graph, using model defaults.");
    say_missing_nodes("output", nodes, trim_output_names);
  }
  if (!inputs_found || py::len(trim_input_names) == 0) return;
  input_names = copy_list(trim_input_names);
  for (const auto& name : input_names) make_external(nodes, name.cast<std::string>());
}

}  // namespace zk::onnx_reader
