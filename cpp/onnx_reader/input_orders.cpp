// A model input read only through one permutation takes it (clean_transpose):
// the file then wants the model's data in that order. Channels-last is what a
// channels-first input is written as; any other order is said in one line.
#include <utility>

#include "core/say.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::note_input_order(const std::string& name, const Shape& axes) {
  if (axes == importing::all_axes(axes.size()) || axes == Shape{0, 2, 3, 1}) return;
  reordered_inputs_.emplace_back(name, axes);
}

// Said once the batch is in the shapes.
void ONNXImporter::say_reordered_inputs() const {
  const Graph nodes = graph();
  for (const auto& [name, axes] : reordered_inputs_) {
    if (!nodes.has(name)) continue;
    const Shape written = nodes.node(name).output_shape();
    Shape own(written.size());
    for (size_t i = 0; i < axes.size(); ++i) own[static_cast<size_t>(axes[i])] = written[i];
    say("WARNING: Input %s is written with shape %s, neither its shape in the model, %s, nor that shape "
        "channels-last: feed it the model's data transposed with perm %s",
        name, importing::shape_text(written), importing::shape_text(own), importing::shape_text(axes));
  }
}

}  // namespace zk::onnx_reader
