// MEAN: a "mean_reduce" node whose output lacks the reduced dimensions, followed
// by a "reshape" node that restores them as 1 when the operator keeps them.
// Means are not folded.
#include <algorithm>

#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

// The suffix names the inner reduce node built when the dimensions are kept, so the operator's own
// name goes to the reshape.
constexpr const char* reduction_suffix = "_mean_reduction_zq";

// The listed axes made non-negative, sorted, each once.
Shape reduced_axes(const Record& listed, size_t rank) {
  Shape axes;
  for (const int64_t axis : known_ints(listed)) axes.push_back(shaping::normalized_axis(axis, rank));
  // Sorting is required because import_mean tests each dimension with binary_search. For example,
  // listed axes [3, 1, 3] become [1, 3, 3] and then [1, 3].
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

py::dict reduce_record(const Operand& input, const Shape& axes, const py::object& datatype, const Shape& shape) {
  py::dict record;
  record["op"] = "mean_reduce";
  record["input"] = input.name;
  record["axes"] = axes;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  return record;
}

void import_mean(const Frame& frame) {
  const Operand input = shaping::operand(frame, 0);
  const Shape axes = reduced_axes(frame.known_input(1, "axes"), input.shape.size());
  const bool keep_dims = frame.options<tflite::ReducerOptions>().keep_dims();
  Shape kept = input.shape;
  Shape removed;
  // A worked case: shape [2, 5, 7, 3] with axes [1, 2] gives kept [2, 1, 1, 3] and removed [2, 3].
  for (size_t i = 0; i < input.shape.size(); ++i) {
    const bool reduced = std::binary_search(axes.begin(), axes.end(), static_cast<int64_t>(i));
    if (reduced) kept[i] = 1;
    if (!reduced) removed.push_back(input.shape[i]);
  }
  const py::object datatype = frame.datatype();
  // With keep_dims, the reduce node is added under the suffixed name, and the reshape back to the
  // kept shape is emitted under the operator's name. Without it, the reduce node itself carries
  // that name.
  if (keep_dims) {
    const std::string reduce_name = frame.name() + reduction_suffix;
    shaping::add_inner_node(frame, reduce_name, reduce_record(input, axes, datatype, removed), input.name);
    frame.emit(shaping::reshape_record(reduce_name, datatype, false, kept), {reduce_name});
  } else {
    frame.emit(reduce_record(input, axes, datatype, removed), {input.name});
  }
  frame.report_known(input.node);
}

}  // namespace

void bind_mean_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_MEAN", import_mean);
}

}  // namespace zk::tflite_reader
