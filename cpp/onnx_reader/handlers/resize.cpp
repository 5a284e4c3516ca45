// Resize: the output shape from constant scales (float32) or sizes (any other
// type), the interpolation mode and the coordinate flags of the resize layer;
// the other settings are kept as read.
#include <algorithm>
#include <cmath>
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

// The last input the node names: its scales, or its sizes when they follow.
size_t shape_input(const NodeFrame& frame) {
  for (size_t position = frame.input_count(); position-- > 1;) {
    if (frame.optional_input(position)) return position;
  }
  raise_node_error(frame, "neither scales nor sizes are given");
}

// Scales or sizes for every axis, or for the axes the "axes" attribute lists.
Shape resized_shape(const NodeFrame& frame, const Shape& in) {
  const size_t position = shape_input(frame);
  const Operand operand = frame.operand(position);
  const auto rank = static_cast<int64_t>(in.size());
  Shape axes = frame.ints_attribute("axes").value_or(Shape{});
  if (axes.empty()) {
    for (int64_t axis = 0; axis < rank; ++axis) axes.push_back(axis);
  }
  for (int64_t& axis : axes) {
    if (axis < 0) axis += rank;
    if (axis < 0 || axis >= rank) raise_node_error(frame, "axis " + std::to_string(axis) + " is outside the input");
  }
  Shape out = in;
  if (np_call("dtype", operand.node["datatype"]).equal(dtype("float32"))) {
    const auto scales =
        np_call("ravel", known_input(frame, position, "scales")).attr("tolist")().cast<std::vector<double>>();
    if (scales.size() != axes.size()) raise_node_error(frame, "the scales do not match the resized axes");
    for (size_t i = 0; i < axes.size(); ++i) {
      out[axes[i]] = static_cast<int64_t>(std::trunc(scales[i] * static_cast<double>(in[axes[i]])));
    }
    return out;
  }
  if (!operand.known()) raise_node_error(frame, "Unable to determine sizes tensor.");
  const Shape sizes = known_input_ints(frame, position, "sizes");
  if (sizes.size() != axes.size()) raise_node_error(frame, "the sizes do not match the resized axes");
  const std::string policy = frame.string_attribute("keep_aspect_ratio_policy", "stretch");
  if (policy == "stretch") {
    for (size_t i = 0; i < axes.size(); ++i) out[axes[i]] = sizes[i];
    return out;
  }
  // One scale for every listed axis: the smallest or largest of sizes / input.
  double scale = static_cast<double>(sizes[0]) / static_cast<double>(in[axes[0]]);
  for (size_t i = 1; i < axes.size(); ++i) {
    const double ratio = static_cast<double>(sizes[i]) / static_cast<double>(in[axes[i]]);
    scale = policy == "not_larger" ? std::min(scale, ratio) : std::max(scale, ratio);
  }
  for (const int64_t axis : axes) out[axis] = static_cast<int64_t>(std::round(scale * static_cast<double>(in[axis])));
  return out;
}

int64_t interpolation(const std::string& mode) {
  if (mode == "nearest") return 0;
  if (mode == "linear") return 1;
  say("WARNING: Mode " + mode + " is unsupported,                 defaulting to NEAREST");
  return 0;
}

void import_resize(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const std::string coordinates = frame.string_attribute("coordinate_transformation_mode", "half_pixel");
  if (coordinates == "tf_crop_and_resize") raise_node_error(frame, "crop and resize is not supported");
  const Shape out = resized_shape(frame, input.shape);
  py::dict record;
  record["op"] = "resize";
  record["input"] = input.name;
  record["mode"] = interpolation(frame.string_attribute("mode", "nearest"));
  record["align_corners"] = coordinates == "align_corners";
  record["half_pixel_centers"] = coordinates == "half_pixel";
  record["cubic_coeff_a"] = frame.float_attribute("cubic_coeff_a", -0.75);
  record["exclude_outside"] = frame.int_attribute("exclude_outside", 0);
  record["extrap_value"] = frame.float_attribute("extrapolation_value", 0.0);
  record["nearest_mode"] = frame.string_attribute("nearest_mode", "round_prefer_floor");
  record["datatype"] = input.node["datatype"];
  // ONNX resizes images channels-first, whatever its input is tagged.
  record["format"] = input.shape.size() == 4 ? py::str("nchw") : input.node["format"];
  record["output_shape"] = out;
  add_layer(frame, frame.name(), record, {input.name});
}

}  // namespace

void bind_resize_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Resize", &requiring<1, import_resize>}});
}

}  // namespace zk::onnx_reader
