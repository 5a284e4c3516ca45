// Removes every node from which no model output can be reached.
#include "importing/graph_edits.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void TFLiteImporter::prune_graph() { prune_to_outputs(graph(), output_names); }

}  // namespace zk::tflite_reader
