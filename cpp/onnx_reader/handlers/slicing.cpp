// Slice and Gather select part of a tensor. Their bounds and indices are read
// for their values and get no edge; a known input is folded.
#include <algorithm>
#include <optional>

#include "core/array.h"
#include "core/array_cut.h"
#include "core/errors.h"
#include "core/say.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

// Slice bounds, one entry per sliced axis.
struct Bounds {
  Shape axes, begin, end, strides;
};

// The value of an optional bound input; the warning and nothing when it is not known.
std::optional<Shape> known_bound(const NodeFrame& frame, size_t position, const std::string& role,
                                 const std::string& warning) {
  const auto name = frame.optional_input(position);
  if (!name) return std::nullopt;
  const Operand bound = frame.operand(position);
  frame.refuse_cut_value(bound, role);
  if (!bound.known()) {
    say(warning);
    return std::nullopt;
  }
  return importing::known_ints(bound.node);
}

// Nothing when the starts or ends are not known: the node cannot be made.
std::optional<Bounds> slice_bounds(const NodeFrame& frame) {
  Bounds bounds;
  if (frame.input_count() <= 1) {
    bounds.begin = frame.ints_attribute("starts").value_or(Shape{});
    bounds.end = frame.ints_attribute("ends").value_or(Shape{});
    bounds.axes = frame.ints_attribute("axes").value_or(importing::all_axes(bounds.begin.size()));
  } else {
    const Operand starts = frame.operand(1);
    const Operand ends = frame.operand(2);
    frame.refuse_cut_value(starts, "starts");
    frame.refuse_cut_value(ends, "ends");
    if (!starts.known()) {
      say("WARNING: Cannot determine start tensor for slice node %s. Cannot generate slice node.", frame.label());
      return std::nullopt;
    }
    if (!ends.known()) {
      say("WARNING: Cannot determine end tensor for slice node %s. Cannot generate slice node.", frame.label());
      return std::nullopt;
    }
    bounds.begin = importing::known_ints(starts.node);
    bounds.end = importing::known_ints(ends.node);
    bounds.axes = known_bound(frame, 3, "axes", "WARNING: Cannot determine axes tensor. Defaulting")
                      .value_or(importing::all_axes(bounds.begin.size()));
  }
  bounds.strides = Shape(bounds.axes.size(), 1);
  if (frame.input_count() > 4) {
    bounds.strides = known_bound(frame, 4, "steps", "WARNING: Cannot determine stride values. Defaulting to 1").value_or(bounds.strides);
  }
  return bounds;
}

void check_bounds(const NodeFrame& frame, Bounds& bounds, size_t rank) {
  const size_t count = bounds.axes.size();
  if (bounds.begin.size() != count || bounds.end.size() != count || bounds.strides.size() != count) {
    raise_value_error("Slice " + frame.label() + " gives starts, ends, axes and steps of different lengths");
  }
  for (int64_t& axis : bounds.axes) axis = importing::normalized_axis(axis, rank);
  Shape sorted = bounds.axes;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    raise_value_error("Slice " + frame.label() + " names an axis twice");
  }
  if (std::find(bounds.strides.begin(), bounds.strides.end(), 0) != bounds.strides.end()) {
    raise_value_error("Slice " + frame.label() + " has a step of 0");
  }
}

// Python's rule: a negative bound counts from the end, then both are limited to
// the dimension (to one before its first entry for a backward step). Gives the
// element count, open (-1) when the dimension is.
int64_t clamp_range(int64_t& begin, int64_t& end, int64_t step, int64_t size) {
  if (size < 0) return -1;
  const int64_t low = step < 0 ? -1 : 0;
  const int64_t high = step < 0 ? size - 1 : size;
  for (int64_t* bound : {&begin, &end}) {
    if (*bound < 0) *bound = importing::checked_add(*bound, size);
    *bound = std::clamp(*bound, low, high);
  }
  const int64_t span = step < 0 ? begin - end : end - begin;
  const int64_t stride = step < 0 ? -step : step;
  return span <= 0 ? 0 : (span + stride - 1) / stride;
}

void import_slice(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  auto found = slice_bounds(frame);
  if (!found) return;
  Bounds& bounds = *found;
  const Shape input_shape = NodeFrame::full_shape(input);
  const size_t rank = input_shape.size();
  check_bounds(frame, bounds, rank);
  Shape output_shape = input_shape;
  for (size_t i = 0; i < bounds.axes.size(); ++i) {
    const auto axis = static_cast<size_t>(bounds.axes[i]);
    output_shape[axis] = clamp_range(bounds.begin[i], bounds.end[i], bounds.strides[i], input_shape[axis]);
  }
  // Every other dimension is taken whole, at its own position.
  for (size_t d = 0; d < rank; ++d) {
    const auto dim = static_cast<int64_t>(d);
    if (std::find(bounds.axes.begin(), bounds.axes.end(), dim) != bounds.axes.end()) continue;
    const auto at = static_cast<std::ptrdiff_t>(std::min(d, bounds.axes.size()));
    bounds.axes.insert(bounds.axes.begin() + at, dim);
    bounds.begin.insert(bounds.begin.begin() + at, 0);
    bounds.end.insert(bounds.end.begin() + at, input_shape[d]);
    bounds.strides.insert(bounds.strides.begin() + at, 1);
  }
  py::dict record;
  record["op"] = "slice";
  record["input"] = input.name;
  record["axes"] = bounds.axes;
  record["begin"] = bounds.begin;
  record["end"] = bounds.end;
  record["strides"] = bounds.strides;
  record["datatype"] = input.node["datatype"];
  record["format"] = input.node["format"];
  carry_quantization(input, record);
  cut_quantization(input, record);
  const Record node = add_slice(frame, frame.name(), record, input, output_shape);
  if (!input.known()) return;
  // cut() takes the ranges in dimension order.
  Shape begin(rank), end(rank), strides(rank);
  for (size_t i = 0; i < rank; ++i) {
    const auto axis = static_cast<size_t>(bounds.axes[i]);
    begin[axis] = bounds.begin[i];
    end[axis] = bounds.end[i];
    strides[axis] = bounds.strides[i];
  }
  store_value(node, cut(full_value(input), begin, end, strides));
}

// A single index into an unknown tensor: a slice of one entry along the axis,
// then, for a scalar index, a reshape that drops the axis. The slice counts the
// full shape's axes and, where the 5-D rule cut the data, drops the leading one.
void gather_one(const NodeFrame& frame, const Operand& data, int64_t axis, int64_t index, bool drops_axis) {
  const Shape input_shape = NodeFrame::full_shape(data);
  const auto at = static_cast<size_t>(axis);
  if (index < 0 && input_shape[at] > 0) index += input_shape[at];
  const std::string slice_name = drops_axis ? frame.name() + "_slice" : frame.name();
  Shape begin(input_shape.size(), 0), end = input_shape, sliced = input_shape;
  begin[at] = index;
  end[at] = importing::checked_add(index, 1);
  sliced[at] = 1;
  py::dict slice;
  slice["op"] = "slice";
  slice["input"] = data.name;
  slice["axes"] = importing::all_axes(input_shape.size());
  slice["begin"] = begin;
  slice["end"] = end;
  slice["datatype"] = data.node["datatype"];
  slice["format"] = "none";
  carry_quantization(data, slice);
  cut_quantization(data, slice);
  const bool cut = leading_one_cut(data);
  const Shape computed = cut ? Shape(sliced.begin() + 1, sliced.end()) : sliced;
  const Record node = add_held_layer(frame, slice_name, slice, {data.name}, computed, sliced);
  if (cut) drop_leading_axis(node);
  if (!drops_axis) return;
  Shape reshaped = input_shape;
  reshaped.erase(reshaped.begin() + axis);
  const py::dict reshape = reshape_record(slice_name, data.node["datatype"], reshaped);
  const Operand taken{slice_name, node, node.output_shape()};
  carry_quantization(taken, reshape);
  const Record dropped = add_held_layer(frame, frame.name(), reshape, {slice_name}, held_shape(reshaped), reshaped);
  follow_quantized_axis(frame, taken, dropped, [&](int64_t moved) { return reshaped_axis(sliced, reshaped, moved); });
}

// onnxruntime refuses an index outside [-extent, extent).
void require_indices_within(const NodeFrame& frame, const Operand& indices, int64_t extent, int64_t axis) {
  for (const int64_t index : importing::known_ints(indices.node)) {
    if (index >= -extent && index < extent) continue;
    raise_node_error(frame, "its index " + std::to_string(index) + " (in " + indices.name + ") is outside the " +
                                std::to_string(extent) + " entries along axis " + std::to_string(axis));
  }
}

// Known data is gathered with numpy's take; unknown data only by one index. A
// scalar index drops the axis, an index tensor puts its own shape there.
void import_gather(const NodeFrame& frame) {
  const Operand data = frame.operand(0);
  const Operand indices = frame.operand(1);
  frame.refuse_cut_value(indices, "indices");
  if (!indices.known()) raise_value_error("Unable to determine Gather op output.");
  const int64_t axis = importing::normalized_axis(frame.int_attribute("axis", 0), NodeFrame::full_shape(data).size());
  const bool scalar = frame.importer().holds_scalar(indices.name);
  if (data.known()) {
    const py::object values = full_value(data);
    Shape result_shape = array_shape(values);
    const Shape index_shape = array_shape(indices.value());
    result_shape.erase(result_shape.begin() + axis);
    result_shape.insert(result_shape.begin() + axis, index_shape.begin(), index_shape.end());
    require_computable(frame, result_shape);
    require_indices_within(frame, indices, array_shape(values)[static_cast<size_t>(axis)], axis);
    py::array result = as_array(np_call("take", values, indices.value(), axis));
    // A scalar held as a vector of one leaves the axis it took from; a scalar
    // result stays a vector of one.
    if (scalar && index_shape.size() == 1) {
      if (result.ndim() > 1) result = as_array(np_call("squeeze", result, axis));
      else frame.importer().note_scalar(frame.name());
    }
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = data.node["datatype"];
    record["output_shape"] = array_shape(result);
    record["format"] = "none";
    record["np_tensor"] = result;
    hold_without_leading_one(add_node_as_is(frame, frame.name(), record, {}));
    return;
  }
  if (indices.shape.size() > 1 || (indices.shape.size() == 1 && indices.shape.front() != 1)) {
    raise_value_error("Unable to import Gather " + frame.label() +
                      ": only a single index can be taken from a tensor that is not constant.");
  }
  // An axis of a size the model leaves open is checked only when the model runs.
  const int64_t extent = NodeFrame::full_shape(data)[static_cast<size_t>(axis)];
  if (extent >= 0) require_indices_within(frame, indices, extent, axis);
  const std::string what = "The index " + indices.name + " of Gather node " + frame.label();
  gather_one(frame, data, axis, importing::first_known_int(indices.node, what), scalar);
}

}  // namespace

void bind_slicing_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Slice", &import_slice}, {"Gather", &import_gather}});
}

}  // namespace zk::onnx_reader
