// Quantization of a matrix product's B, whose scales may give one value per
// output column.
#pragma once

#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// The quant_scale, zero_point and quant_axis a matrix product reads B with,
// from the inputs at `scale` and `zero_point`: one value for the whole tensor,
// or one per index of the one axis of B along which they vary. A list of more
// than one value lies along `columns`; a grid is laid over B's shape from the
// right, as ONNX broadcasts it. ValueError naming the node where they vary
// along more axes.
py::dict column_pair(const NodeFrame& frame, const Operand& b, size_t scale, size_t zero_point, int64_t columns);

// The pair the frame's QLinearMatMul or QGemm reads B (`b`, input 3) with:
// column_pair along B's columns (its last axis, a transposed QGemm's first).
py::dict b_pair(const NodeFrame& frame, const Operand& b);

}  // namespace zk::onnx_reader
