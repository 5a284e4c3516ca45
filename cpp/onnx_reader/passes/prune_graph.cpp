// Removes every node from which no model output can be reached.
#include "importing/graph_edits.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::prune_graph() { prune_to_outputs(graph(), output_names); }

}  // namespace zk::onnx_reader
