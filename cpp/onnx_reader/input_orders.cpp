// A model input read only through one permutation takes it (clean_transpose),
// and a filter an input cut makes an input is written kernel dimensions first
// (clean_filters): the file then wants the model's data in that order. Its own
// order and channels-last are what an input is written as; any other is said
// in one line.
#include "importing/input_order.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::note_input_order(const std::string& name, const Shape& axes) {
  if (!importing::order_needs_line(axes)) return;
  for (const auto& noted : reordered_inputs_) {
    if (noted.first == name) return;
  }
  reordered_inputs_.emplace_back(name, axes);
}

// Said once the batch is in the shapes.
void ONNXImporter::say_reordered_inputs() const {
  const Graph nodes = graph();
  for (const auto& [name, axes] : reordered_inputs_) {
    if (nodes.has(name)) importing::say_input_order(name, nodes.node(name).output_shape(), axes);
  }
}

}  // namespace zk::onnx_reader
