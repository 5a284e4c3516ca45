// Nodes whose value a handler computed become plain constants.
#include "tflite_reader/importer.h"
#include "tflite_reader/passes/node_rewrite.h"

namespace zk::tflite_reader {

void TFLiteImporter::modify_to_constants() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    if (!record.has("np_tensor") || record.op() == "constant") continue;
    record.set("op", "constant");
    keep_only_keys(record, {"op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point", "quant_axis",
                            "format"});
    remove_in_edges(nodes, name);
  }
}

}  // namespace zk::tflite_reader
