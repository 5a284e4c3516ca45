// Constant folding on the values that tensors stand for. Quantized integers are
// folded as the real numbers they encode and the result is requantized, so an
// int8 sum saturates instead of wrapping; every folded value ends in the node's
// own element type.
#pragma once

#include <string>

#include "core/record.h"
#include "importing/known_values.h"

namespace zk {

using importing::is_known;

// An element type (or an array's) whose values are integers.
bool is_integer_type(const py::handle& type_or_array);

// True when the record carries scales and as many zero points.
bool is_quantized(const Record& node);

// (value - zero_point) * scale; several scales apply one per slice along `axis`.
py::object dequantize(const py::handle& value, const py::handle& scale, const py::handle& zero_point, int64_t axis);

// ONNX's QuantizeLinear of a known value in float arithmetic: value / scale
// rounded half to even, plus the zero point, saturated to the integer `type`
// (a scale of 0 saturates); ValueError naming `name` where it gives no number.
py::object quantize_linear(const std::string& name, const py::handle& value, const py::handle& scale,
                           const py::handle& zero_point, int64_t axis, const py::handle& type);

// The real value of a known node: integers that carry a scale are dequantized
// (a zero or non-finite scale encodes no real numbers: they stay as they are).
py::object real_value(const Record& node);

// Stores a folded real value as the np_tensor of node `name`: the activation
// ("linear", "relu", "relu6", "tanh") applied, then requantized with rounding and
// saturation when the node is a quantized integer, otherwise converted to its
// datatype (ValueError naming the node where that type cannot hold the value).
void store_folded(const std::string& name, const Record& node, const py::handle& value,
                  const std::string& activation = "linear");

}  // namespace zk
