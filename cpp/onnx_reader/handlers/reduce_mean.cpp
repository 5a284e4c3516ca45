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

void import_reduce_mean(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  const Shape axes = reduced_axes(frame, static_cast<int64_t>(x.shape.size()));
  const bool keep_dims = frame.int_attribute("keepdims", 1) != 0;
  Shape out = x.shape;
  for (auto axis = axes.rbegin(); axis != axes.rend(); ++axis) {
    if (keep_dims) {
      out[*axis] = 1;
    } else {
      out.erase(out.begin() + *axis);
    }
  }
  py::dict record;
  record["op"] = "mean_reduce";
  record["input"] = x.name;
  record["axes"] = axes;
  record["keep_dims"] = keep_dims;
  record["datatype"] = x.node["datatype"];
  record["format"] = keep_dims ? x.node["format"] : py::str("none");
  record["output_shape"] = out;
  add_layer(frame, frame.name(), record, {x.name});
}

}  // namespace

void bind_reduce_mean_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"ReduceMean", &requiring<1, import_reduce_mean>}});
}

}  // namespace zk::onnx_reader
