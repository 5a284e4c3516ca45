// Nodes whose value a handler computed become plain constants.
#include "importing/graph_edits.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::clean_constants() { known_values_to_constants(graph()); }

}  // namespace zk::onnx_reader
