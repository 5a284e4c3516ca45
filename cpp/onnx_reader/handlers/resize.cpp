// Resize: the output shape from constant scales (float32) or sizes (any other
// type), the interpolation mode and the coordinate flags of the resize layer;
// the other settings are kept as read. A node whose numbers the layer cannot
// compute is refused.
#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <sstream>
#include <string>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/resize_sampling.h"
#include "onnx_reader/quantized/quantized_moves.h"

namespace zk::onnx_reader {
namespace {

// The last input the node names: its scales, or its sizes when they follow.
size_t shape_input(const NodeFrame& frame) {
  for (size_t position = frame.input_count(); position-- > 1;) {
    if (frame.optional_input(position)) return position;
  }
  raise_node_error(frame, "neither scales nor sizes are given");
}

// A size computed from a scale; a scale that gives no size a tensor can have
// (a huge or non-finite one) is refused.
int64_t scaled_size(const NodeFrame& frame, double size) {
  constexpr double kLargest = 0x1p62;
  if (!(std::fabs(size) < kLargest)) {
    std::ostringstream text;
    text << "a scale resizes an axis to " << size << " positions, past any size a tensor can have";
    raise_node_error(frame, text.str());
  }
  return static_cast<int64_t>(size);
}

// Each axis with its size after the resize and the scale ONNX samples it by.
std::vector<ResizedAxis> resized_axes(const NodeFrame& frame, const Shape& in) {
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
  std::vector<ResizedAxis> resized;
  for (const int64_t size : in) resized.push_back({size, size, 1.0, static_cast<double>(size)});
  if (np_call("dtype", operand.node["datatype"]).equal(dtype("float32"))) {
    const auto scales =
        np_call("ravel", known_input(frame, position, "scales")).attr("tolist")().cast<std::vector<float>>();
    if (scales.size() != axes.size()) raise_node_error(frame, "the scales do not match the resized axes");
    for (size_t i = 0; i < axes.size(); ++i) {
      ResizedAxis& axis = resized[axes[i]];
      axis.scale = scales[i];
      axis.length = scales[i] * static_cast<float>(axis.in);  // in float, as the scale is given
      axis.out = scaled_size(frame, std::trunc(static_cast<double>(scales[i]) * static_cast<double>(axis.in)));
    }
    return resized;
  }
  frame.refuse_cut_value(operand, "sizes");
  if (!operand.known()) raise_node_error(frame, "Unable to determine sizes tensor.");
  const Shape sizes = known_input_ints(frame, position, "sizes");
  if (sizes.size() != axes.size()) raise_node_error(frame, "the sizes do not match the resized axes");
  const std::string policy = frame.string_attribute("keep_aspect_ratio_policy", "stretch");
  if (policy == "stretch") {
    for (size_t i = 0; i < axes.size(); ++i) {
      ResizedAxis& axis = resized[axes[i]];
      axis.out = sizes[i];
      axis.length = static_cast<double>(sizes[i]);
      axis.scale = static_cast<double>(sizes[i]) / static_cast<double>(axis.in);
    }
    return resized;
  }
  // One scale for every listed axis: the smallest or largest of sizes / input.
  double scale = static_cast<double>(sizes[0]) / static_cast<double>(in[axes[0]]);
  for (size_t i = 1; i < axes.size(); ++i) {
    const double ratio = static_cast<double>(sizes[i]) / static_cast<double>(in[axes[i]]);
    scale = policy == "not_larger" ? std::min(scale, ratio) : std::max(scale, ratio);
  }
  for (const int64_t index : axes) {
    ResizedAxis& axis = resized[index];
    axis.scale = scale;
    axis.out = scaled_size(frame, std::round(scale * static_cast<double>(axis.in)));
    axis.length = static_cast<double>(axis.out);
  }
  return resized;
}

// The attribute `key` (or `fallback`), one of `known`.
std::string known_text(const NodeFrame& frame, const char* key, const char* fallback,
                       std::initializer_list<const char*> known) {
  const std::string value = frame.string_attribute(key, fallback);
  if (std::find(known.begin(), known.end(), value) == known.end()) {
    raise_node_error(frame, std::string(key) + " " + value + " is not supported");
  }
  return value;
}

OnnxSampling sampling_of(const NodeFrame& frame) {
  const std::string mode = known_text(frame, "mode", "nearest", {"nearest", "linear"});
  return {mode == "linear",
          known_text(frame, "coordinate_transformation_mode", "half_pixel",
                     {"half_pixel", "half_pixel_symmetric", "pytorch_half_pixel", "tf_half_pixel_for_nn",
                      "align_corners", "asymmetric"}),
          known_text(frame, "nearest_mode", "round_prefer_floor",
                     {"round_prefer_floor", "round_prefer_ceil", "floor", "ceil"})};
}

std::string unmatched_sampling(const std::vector<ResizedAxis>& spatial, const OnnxSampling& sampling) {
  std::ostringstream text;
  text << "coordinate_transformation_mode " << sampling.coordinates;
  if (!sampling.linear) text << " with nearest_mode " << sampling.nearest_mode;
  text << " resizing";
  for (size_t a = 0; a < spatial.size(); ++a) {
    text << (a ? ", " : " ") << spatial[a].in << " to " << spatial[a].out << " (scale " << spatial[a].scale << ")";
  }
  text << " samples where no resize layer can";
  return text.str();
}

// ONNX reads position x at every x of the axis, or its size is open.
bool kept_as_is(const ResizedAxis& axis, const OnnxSampling& sampling) {
  if (axis.in <= 0) return true;
  const auto taps = onnx_taps(axis, sampling);
  return axis.out == axis.in && taps && same_taps(*taps, layer_taps(axis.in, axis.in, false, {}), axis.in);
}

// Comparing samplings holds a few taps for every input and output position;
// sizes from a damaged file must not take that past the import's budget.
void require_sampling_memory(const NodeFrame& frame, const std::vector<ResizedAxis>& resized) {
  constexpr int64_t kBytesPerPosition = 160;
  int64_t positions = 0;
  for (const ResizedAxis& axis : resized) {
    positions = importing::checked_add(positions, importing::checked_add(std::max<int64_t>(axis.in, 0), std::max<int64_t>(axis.out, 0)));
  }
  require_import_memory(frame, importing::checked_multiply(positions, kBytesPerPosition),
                        "resizing " + std::to_string(positions) + " positions");
}

// Where height and width stand in the resize's input. The layer resizes
// channels-last data where it stands; data of any other layout is turned
// channels-last first, so its axes 2 and 3 are resized.
struct ImageLayout {
  py::object format;  // the resize node's tag
  size_t height;      // the axis of height; width follows it
  const char* name;
};

ImageLayout image_layout(const Operand& input, const std::vector<ResizedAxis>& resized, const OnnxSampling& sampling) {
  const std::string format = input.node.text("format");
  if (format == "nhwc") return {input.node["format"], 1, "channels-last"};
  if (format != "none" || resized.size() != 4) return {input.node["format"], 2, "channels-first"};
  // Untagged images are ONNX's channels-first ones, unless only their middle axes are resized.
  if (!kept_as_is(resized[1], sampling) && kept_as_is(resized[3], sampling)) {
    return {py::str("nhwc"), 1, "channels-last"};
  }
  return {py::str("nchw"), 2, "channels-first"};
}

// Why a batch or channel axis that ONNX's sampling does not leave as it is cannot be built.
std::string moved_axis_reason(const ResizedAxis& axis, const OnnxSampling& sampling, const ImageLayout& layout) {
  if (axis.out != axis.in) {
    return std::string("only height and width can be resized (axes ") + std::to_string(layout.height) + " and " +
           std::to_string(layout.height + 1) + " of " + layout.name + " data)";
  }
  std::ostringstream text;
  text << "coordinate_transformation_mode " << sampling.coordinates
       << (sampling.linear ? " in linear mode" : " with nearest_mode " + sampling.nearest_mode)
       << " moves an axis it does not resize (" << axis.in << " positions) off its own positions, "
       << "which no resize layer does and runtimes do not agree on";
  return text.str();
}

// The layer resizes height and width of 4-D data and reads its input at
// in / out; the flags that give ONNX's sampling on those axes, which must leave
// the other two as they are (an open size is taken as given).
LayerFlags layer_flags(const NodeFrame& frame, const std::vector<ResizedAxis>& resized,
                       const OnnxSampling& sampling, const ImageLayout& layout) {
  if (resized.size() != 4) raise_node_error(frame, "only 4-D data can be resized");
  const std::vector<ResizedAxis> spatial{resized[layout.height], resized[layout.height + 1]};
  std::vector<ResizedAxis> moved;
  for (size_t a = 0; a < resized.size(); ++a) {
    if (a != layout.height && a != layout.height + 1 && !kept_as_is(resized[a], sampling)) moved.push_back(resized[a]);
  }
  // A resized batch or channel axis first; an axis merely moved only once height and width are matched.
  for (const ResizedAxis& axis : moved) {
    if (axis.out != axis.in) raise_node_error(frame, moved_axis_reason(axis, sampling, layout));
  }
  for (const ResizedAxis& axis : spatial) {
    if (axis.in <= 0 || axis.out <= 0) raise_node_error(frame, "the resized sizes are not known");
    if (sampling.linear && axis.out < axis.in && frame.int_attribute("antialias", 0) != 0) {
      raise_node_error(frame, "antialiased downscaling is not supported");
    }
  }
  const auto flags = matching_flags(spatial, sampling);
  if (!flags) raise_node_error(frame, unmatched_sampling(spatial, sampling));
  if (!moved.empty()) raise_node_error(frame, moved_axis_reason(moved.front(), sampling, layout));
  return *flags;
}

// Integers quantized along an axis the node resizes: a nearest resize copies
// whole rows, each output row taking the scale and zero point of the row it
// copies; a linear one mixes rows of other scales, which changes the axis.
void follow_resized_quantization(const NodeFrame& frame, const Operand& input, const Record& record,
                                 const std::vector<ResizedAxis>& resized, const OnnxSampling& sampling) {
  const int64_t axis = scaled_axis(input, record);
  if (axis < 0 || axis >= static_cast<int64_t>(resized.size()) || record.has(kChangedQuantAxis)) return;
  const ResizedAxis& along = resized[static_cast<size_t>(axis)];
  if (kept_as_is(along, sampling)) return;
  const auto taps = sampling.linear ? std::optional<Taps>() : onnx_taps(along, sampling);
  bool copied = taps && static_cast<int64_t>(py::array(record["quant_scale"]).size()) == along.in;
  py::list rows;
  for (const auto& tap : taps.value_or(Taps{})) {
    copied = copied && tap.size() == 1;
    if (copied) rows.append(tap.front().first);
  }
  if (!copied) return change_quantized_axis(frame, record, axis);
  for (const char* key : {"quant_scale", "zero_point"}) {
    if (static_cast<int64_t>(py::array(record[key]).size()) == along.in) {
      record.set(key, np_call("take", np_call("ravel", record[key]), rows));
    }
  }
}

void import_resize(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const std::string coordinates = frame.string_attribute("coordinate_transformation_mode", "half_pixel");
  if (coordinates == "tf_crop_and_resize") raise_node_error(frame, "crop and resize is not supported");
  const std::vector<ResizedAxis> resized = resized_axes(frame, input.shape);
  require_sampling_memory(frame, resized);
  const OnnxSampling sampling = sampling_of(frame);
  const ImageLayout layout = image_layout(input, resized, sampling);
  const LayerFlags flags = layer_flags(frame, resized, sampling, layout);
  Shape out;
  for (const ResizedAxis& axis : resized) out.push_back(axis.out);
  py::dict record;
  record["op"] = "resize";
  record["input"] = input.name;
  record["mode"] = sampling.linear ? 1 : 0;
  record["align_corners"] = flags.align_corners;
  record["half_pixel_centers"] = flags.half_pixel_centers;
  record["cubic_coeff_a"] = frame.float_attribute("cubic_coeff_a", -0.75);
  record["exclude_outside"] = frame.int_attribute("exclude_outside", 0);
  record["extrap_value"] = frame.float_attribute("extrapolation_value", 0.0);
  record["nearest_mode"] = sampling.nearest_mode;
  record["datatype"] = input.node["datatype"];
  record["format"] = layout.format;
  record["output_shape"] = out;
  carry_quantization(input, record);
  follow_resized_quantization(frame, input, Record(record), resized, sampling);
  add_layer(frame, frame.name(), record, {input.name});
}

}  // namespace

void bind_resize_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Resize", &requiring<1, import_resize>}});
}

}  // namespace zk::onnx_reader
