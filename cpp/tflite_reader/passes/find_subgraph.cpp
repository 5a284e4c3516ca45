// Cuts the imported graph at requested inputs and outputs; called by callers
// only, never by run. The nodes that fed only a new input stay for prune_graph.
#include "core/say.h"
#include "importing/graph_edits.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {

void TFLiteImporter::find_subgraph() {
  const Graph nodes = graph();
  if (!all_nodes(nodes, trim_input_names) || !all_nodes(nodes, trim_output_names)) {
    say(messages::missing_subgraph_names);
    say_missing_nodes("input", nodes, trim_input_names);
    say_missing_nodes("output", nodes, trim_output_names);
    return;
  }
  if (py::len(trim_input_names) > 0) input_names = copy_list(trim_input_names);
  for (const auto& name : input_names) make_external(nodes, py::str(name).cast<std::string>());
  if (py::len(trim_output_names) > 0) output_names = copy_list(trim_output_names);
  lay_back_outputs();
}

}  // namespace zk::tflite_reader
