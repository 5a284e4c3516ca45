// What the interpreter requires of an operator's geometry before it runs a
// model: windows and dilations, strides, broadcasts, resize sizes and the
// number of values a tensor holds. Each refusal names the operator and node.
#pragma once

#include <optional>
#include <string>

#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {

// Refuses a (height, width) pair of `what` ("window", "stride") with an entry
// below 1, where the interpreter needs 1 or more.
void refuse_below(const Frame& frame, const char* what, const Shape& pair);
// What of a transposed convolution's sizes LiteRT's kernels refuse, where they
// do: an output (height, width) `out` that a convolution of its `stride` and
// `window` under SAME or VALID padding does not bring back to the input's `in`.
// TFLite Micro runs it.
std::optional<std::string> transposed_sizes_refused(bool same, const Shape& stride, const Shape& window,
                                                    const Shape& in, const Shape& out);
// Refuses a transposed convolution's stride past int16: LiteRT refuses it, and
// TFLite Micro holds strides in 16 bits, so no file gives its numbers.
void refuse_wide_stride(const Frame& frame, const Shape& stride);
// The broadcast of the operand nodes x and y; refuses shapes that do not
// broadcast.
Shape broadcast_operands(const Frame& frame, const std::string& x, const std::string& y);
// Refuses a shape, of the tensor that `what` names ("ADD node y"), holding
// more values than the interpreter's kernels count in a tensor.
void require_tensor_size(const std::string& what, const Shape& shape);

}  // namespace zk::tflite_reader
