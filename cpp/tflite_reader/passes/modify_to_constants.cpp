// Nodes whose value a handler computed become plain constants.
#include "importing/graph_edits.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void TFLiteImporter::modify_to_constants() { known_values_to_constants(graph()); }

}  // namespace zk::tflite_reader
