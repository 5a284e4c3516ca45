// What a QuantizeLinear or DequantizeLinear takes from its attributes, checked
// where it is decided: the type of the integers a quantize gives, and the axis
// its scales lie along.
#pragma once

#include <optional>

#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// The integers a QuantizeLinear gives: its output_dtype where set, which the
// zero point `zero` must then have; else the zero point's type; else uint8.
// ValueError naming the node for a type the operator does not give (KeyError
// for one the file cannot hold).
py::object quantized_type(const NodeFrame& frame, const std::optional<Operand>& zero);

// The attribute "axis" (default 1; a negative one counts from the end) of the
// conversion of `x`, whose full shape is `shape`; ValueError naming the node
// where `several` scales lie along an axis `x` does not have.
int64_t scales_axis(const NodeFrame& frame, const Operand& x, const Shape& shape, bool several);

}  // namespace zk::onnx_reader
