/*
 * Works out the scale, zero point and axis with which a quantized matrix product reads B.
 * column_pair lays each given parameter over B's full shape with over_b, broadcasts the two
 * together, and uses varies_along to find the axes along which either one changes. along then
 * keeps one value per index of the single such axis. A lone scale and zero point take the plain
 * reading_pair path instead, and more than one varying axis is refused.
 */
#include "onnx_reader/handlers/column_quantization.h"

#include <algorithm>
#include <string>
#include <vector>

#include "core/array.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {
namespace {

// `value`, the input at `position`, with one dimension per axis of B, each of
// them 1 or B's own size: one value per index along it.
py::array over_b(const NodeFrame& frame, const py::array& value, size_t position, const Operand& b, int64_t columns) {
  const Shape own = array_shape(value);
  const Shape shape = NodeFrame::full_shape(b);
  Shape placed(shape.size(), 1);
  // A list of more than one value goes along `columns`, and any other value is right-aligned. For
  // B [4, 8] with columns 1, eight scales give [1, 8], and a [4, 1] grid stays [4, 1].
  if (own.size() == 1 && own[0] > 1) {
    placed[columns] = own[0];
  } else if (own.size() <= shape.size()) {
    std::copy(own.begin(), own.end(), placed.end() - static_cast<std::ptrdiff_t>(own.size()));
  } else {
    raise_node_error(frame, "input " + frame.input(position) + " has more dimensions than B");
  }
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    // A placed 1 repeats over B's axis, and a negative size of B accepts any count.
    if (placed[axis] == 1 || shape[axis] < 0 || placed[axis] == shape[axis]) continue;
    raise_node_error(frame, "input " + frame.input(position) + " of shape " + importing::shape_text(own) + " gives " +
                                std::to_string(placed[axis]) + " values along axis " + std::to_string(axis) + " of " +
                                b.name + " " + importing::shape_text(shape) + ", which has " +
                                std::to_string(shape[axis]));
  }
  return reshape(value, placed);
}

bool varies_along(const py::array& values, int64_t axis) {
  // Every slice along `axis` is compared with the slice at index 0, so one differing element makes
  // the axis vary.
  const py::object first = np_call("take", values, std::vector<int64_t>{0}, "axis"_a = axis);
  return np_call("any", np_call("not_equal", values, first)).cast<bool>();
}

// The values along the one varying axis, each other axis at its first index;
// one value where none varies.
py::object along(const py::array& values, const std::vector<int64_t>& varying) {
  // With no varying axis every value is equal, so the first flat element serves.
  if (varying.empty()) return np_call("take", values, std::vector<int64_t>{0});
  const int64_t axis = varying.front();
  // Each row gathers the values at one index of the varying axis. Column 0 picks a value that
  // equals the row's others, since no other axis varies.
  const py::object rows = np_call("moveaxis", values, axis, 0).attr("reshape")(array_shape(values)[axis], -1);
  return np_call("take", rows, 0, "axis"_a = 1);
}

// "0 and 2", "0, 1 and 3": every axis, in order.
std::string axes_text(const std::vector<int64_t>& axes) {
  // Callers pass two or more axes here.
  std::string text = std::to_string(axes.front());
  for (size_t i = 1; i < axes.size(); ++i) text += (i + 1 == axes.size() ? " and " : ", ") + std::to_string(axes[i]);
  return text;
}

}  // namespace

py::dict column_pair(const NodeFrame& frame, const Operand& b, size_t scale, size_t zero_point, int64_t columns) {
  const py::array scales_given = as_array(known_scale(frame, scale));
  const py::array zeros_given = as_array(known_input(frame, zero_point, "zero point"));
  // With at most one value each, no per-column layout is needed.
  if (scales_given.size() <= 1 && zeros_given.size() <= 1) return reading_pair(frame, scale, zero_point);
  const Shape shape = NodeFrame::full_shape(b);
  // Broadcasting gives both grids one shape, so eight scales with one zero point still vary along
  // the column axis.
  const py::sequence grids = np_call("broadcast_arrays", over_b(frame, scales_given, scale, b, columns),
                                     over_b(frame, zeros_given, zero_point, b, columns));
  const py::array scales = grids[0], zeros = grids[1];
  std::vector<int64_t> varying;
  for (int64_t axis = 0; axis < static_cast<int64_t>(shape.size()); ++axis) {
    if (varies_along(scales, axis) || varies_along(zeros, axis)) varying.push_back(axis);
  }
  if (varying.size() > 1) {
    raise_node_error(frame, "the scales and zero points of B (" + frame.input(scale) + ", " + frame.input(zero_point) +
                                ") vary along axes " + axes_text(varying) + " of " + b.name + " " +
                                py::str(py::cast(shape)).cast<std::string>() + "; a layer holds them along one axis");
  }
  py::dict pair;
  pair["quant_scale"] = along(scales, varying);
  pair["zero_point"] = along(zeros, varying);
  // The axis is recorded as held_axis maps it into the held data, not as counted in B's full
  // shape.
  pair["quant_axis"] = varying.empty() ? 0 : held_axis(b, varying.front());
  return pair;
}

py::dict b_pair(const NodeFrame& frame, const Operand& b) {
  const auto rank = static_cast<int64_t>(NodeFrame::full_shape(b).size());
  // B's columns are its last axis, except for QGemm, where they are axis 1, or axis 0 when transB
  // is set.
  const int64_t columns = frame.op_type() != "QGemm" ? rank - 1 : frame.int_attribute("transB", 0) != 0 ? 0 : 1;
  return column_pair(frame, b, 4, 5, columns);
}

}  // namespace zk::onnx_reader
