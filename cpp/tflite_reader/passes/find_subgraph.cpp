// Cuts the imported graph at requested inputs and outputs; called by callers
// only, never by run. The nodes that fed only a new input stay for prune_graph.
#include "core/say.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"
#include "tflite_reader/passes/node_rewrite.h"

namespace zk::tflite_reader {
namespace {

bool all_in(const Graph& nodes, const py::handle& names) {
  for (const auto& name : names) {
    if (!py::isinstance<py::str>(name) || !nodes.has(name.cast<std::string>())) return false;
  }
  return true;
}

void make_external(const Graph& nodes, const std::string& name) {
  const Record record = nodes.node(name);
  if (record.op() == "external") return;
  record.set("op", "external");
  keep_only_keys(record, {"op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"});
  remove_in_edges(nodes, name);
}

}  // namespace

void TFLiteImporter::find_subgraph() {
  const Graph nodes = graph();
  if (!all_in(nodes, trim_input_names) || !all_in(nodes, trim_output_names)) {
    say(messages::missing_subgraph_names);
    return;
  }
  if (py::len(trim_input_names) > 0) input_names = copy_list(trim_input_names);
  for (const auto& name : input_names) make_external(nodes, py::str(name).cast<std::string>());
  if (py::len(trim_output_names) > 0) output_names = copy_list(trim_output_names);
}

}  // namespace zk::tflite_reader
