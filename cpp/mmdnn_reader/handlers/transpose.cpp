// Transpose by a constant permutation, which leaves the graph.
#include "core/array.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

void import_Transpose(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const auto [axes_name, axes_record] = frame.known_producer(1, "permutation");
  // The permutation must be a constant and is read as integers, with this context for any error.
  // Its node is then removed.
  const Shape axes = integer_entries(axes_record["np_tensor"], "Transpose " + frame.name() + ": the permutation " + axes_name);
  frame.drop_value_node(axes_name);
  const Shape in = producer.output_shape();
  const int64_t rank = static_cast<int64_t>(in.size());
  const std::string reason = "its permutation " + importing::shape_text(axes) + " does not order the dimensions of " +
                             with_shape(input, in);
  // A permutation with fewer entries than the rank fails; entries past the rank are never read.
  if (static_cast<int64_t>(axes.size()) < rank) frame.shape_failure(frame.name(), {input}, reason);
  Shape shape;
  for (int64_t i = 0; i < rank; ++i) {
    const int64_t axis = axes[i];
    if (axis < -rank || axis >= rank) frame.shape_failure(frame.name(), {input}, reason);
    // Output dimension i is the input dimension named by entry i, with negative entries counted
    // from the end. [2, 3, 4] permuted by [0, 2, 1] gives [2, 4, 3], and the axes are stored as
    // given.
    shape.push_back(in[axis < 0 ? axis + rank : axis]);
  }
  frame.add(frame.name(), py::dict("op"_a = "transpose", "input"_a = input, "axes"_a = axes, "output_shape"_a = shape),
            {input});
}

}  // namespace

void bind_transpose_handlers(ImporterClass& cls) { bind_handlers(cls, {{"import_Transpose", &import_Transpose}}); }

}  // namespace zk::mmdnn_reader
