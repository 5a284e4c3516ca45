// ReduceMean: the axes come from the attribute or, in newer models, from a
// constant second input; none means every axis unless noop_with_empty_axes.
#include <algorithm>
#include <string>

#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

Shape reduced_axes(const NodeFrame& frame, int64_t rank) {
  Shape axes;
  if (const auto given = frame.ints_attribute("axes")) {
    axes = *given;
  } else if (frame.optional_input(1)) {
    axes = known_input_ints(frame, 1, "axes");
  }
  if (axes.empty() && frame.int_attribute("noop_with_empty_axes", 0) == 0) {
    for (int64_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
  }
  for (int64_t& axis : axes) {
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) raise_node_error(frame, "axis " + std::to_string(axis) + " is outside the input");
  }
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

Shape reduced_shape(Shape shape, const Shape& axes, bool keep_dims) {
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    if (keep_dims) {
      shape[*axis] = 1;
    } else {
      shape.erase(shape.begin() + *axis);
    }
  }
  return shape;
}

// The axes count the full shape; the layer reduces those of the held data,
// which is read in its full shape where the leading axis is reduced.
void import_reduce_mean(const NodeFrame& frame) {
  const Operand given = frame.operand(0);
  const Shape full = NodeFrame::full_shape(given);
  const Shape axes = reduced_axes(frame, static_cast<int64_t>(full.size()));
  const bool keep_dims = frame.int_attribute("keepdims", 1) != 0;
  const Operand x = !axes.empty() && axes.front() == 0 ? full_operand(frame, given) : given;
  Shape held_axes;
  for (const int64_t axis : axes) held_axes.push_back(held_axis(x, axis));
  py::dict record;
  record["op"] = "mean_reduce";
  record["input"] = x.name;
  record["axes"] = held_axes;
  record["keep_dims"] = keep_dims;
  record["datatype"] = x.node["datatype"];
  record["format"] = keep_dims ? x.node["format"] : py::str("none");
  add_held_layer(frame, frame.name(), record, {x.name}, reduced_shape(x.shape, held_axes, keep_dims),
                 reduced_shape(full, axes, keep_dims));
}

}  // namespace

void bind_reduce_mean_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"ReduceMean", &requiring<1, import_reduce_mean>}});
}

}  // namespace zk::onnx_reader
