// A model input read only through one permutation takes it (clean_transpose):
// the file then wants the model's data in that order. Its own order and
// channels-last are what an input is written as; any other is said in one line.
#include <utility>

#include "core/say.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// Axis 1 moved last: [N, H, W, C] of [N, C, H, W], [N, L, C] of [N, C, L].
Shape channels_last_axes(size_t rank) {
  Shape axes = importing::all_axes(rank);
  if (rank >= 3) {
    axes.erase(axes.begin() + 1);
    axes.push_back(1);
  }
  return axes;
}

// Where the written shape is the model's or its channels-last turn, the shapes
// alone do not tell the order: the line says that the order differs.
std::string reorder_line(const std::string& name, const Shape& held, const Shape& written, const Shape& own,
                         const Shape& axes) {
  const std::string feed = ": feed it the model's data transposed with perm " + importing::shape_text(axes);
  // Data of more than four dimensions is held without its leading 1.
  const std::string dropped = held.size() == written.size() ? "" : " (its leading 1 dropped)";
  if (written == own) {
    return "WARNING: Input " + name + " is written with its shape in the model, " + importing::shape_text(own) +
           dropped + ", but in another order, neither its own nor channels-last" + feed;
  }
  if (written == importing::permuted(own, channels_last_axes(own.size()))) {
    return "WARNING: Input " + name + " is written with shape " + importing::shape_text(held) + dropped +
           ", its shape in the model, " + importing::shape_text(own) +
           ", channels-last, but in another order than channels-last" + feed;
  }
  return "WARNING: Input " + name + " is written with shape " + importing::shape_text(held) + dropped +
         ", neither its shape in the model, " + importing::shape_text(own) + ", nor that shape channels-last" + feed;
}

}  // namespace

void ONNXImporter::note_input_order(const std::string& name, const Shape& axes) {
  if (axes == importing::all_axes(axes.size()) || axes == channels_last_axes(axes.size())) return;
  for (const auto& noted : reordered_inputs_) {
    if (noted.first == name) return;
  }
  reordered_inputs_.emplace_back(name, axes);
}

// Said once the batch is in the shapes.
void ONNXImporter::say_reordered_inputs() const {
  const Graph nodes = graph();
  for (const auto& [name, axes] : reordered_inputs_) {
    if (!nodes.has(name)) continue;
    const Shape held = nodes.node(name).output_shape();
    // The axes count the model's dimensions, the leading 1 the 5-D rule cut too.
    Shape written = held;
    if (axes.size() == held.size() + 1) written.insert(written.begin(), 1);
    Shape own(written.size());
    for (size_t i = 0; i < axes.size(); ++i) own[static_cast<size_t>(axes[i])] = written[i];
    say(reorder_line(name, held, written, own, axes));
  }
}

}  // namespace zk::onnx_reader
