// Constant weights of a quantized product (QLinearConv, QLinearMatMul, QGemm),
// and QLinearMatMul's constant A, read with scales below float32's normal
// numbers, which no file holds.
#pragma once

#include <optional>

#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// Where `scale`, the node's input at `position`, is the scale of the constant
// weights of a quantized product (or of QLinearMatMul's constant A) and holds
// finite entries below float32's normal numbers: the scale with those entries
// 0, as the product reads them when what each such channel weighs (its
// entries' distances from their zero point, the other operand and the
// channel's bias at their largest) stays below half a step of the output, or
// below float32's normal numbers for a float output: onnxruntime's result is
// then the one of a scale of 0. ValueError naming the node, the scale and the
// constant where it can reach further. Nothing for any other input or scale.
std::optional<py::object> weight_scale_read_as_zero(const NodeFrame& frame, size_t position, const py::object& scale);

}  // namespace zk::onnx_reader
