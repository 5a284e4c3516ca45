// What the interpreter requires of an operator's geometry before it runs a
// model: windows and dilations, strides, broadcasts, resize sizes and the
// number of values a tensor holds. Each refusal names the operator and node.
#pragma once

#include <string>

#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {

// Refuses a (height, width) pair of `what` ("window", "stride") with an entry
// below 1, where the interpreter needs 1 or more.
void refuse_below(const Frame& frame, const char* what, const Shape& pair);
// The broadcast of the operand nodes x and y; refuses shapes that do not
// broadcast.
Shape broadcast_operands(const Frame& frame, const std::string& x, const std::string& y);
// Refuses a shape, of the tensor that `what` names ("ADD node y"), holding
// more values than the interpreter's kernels count in a tensor.
void require_tensor_size(const std::string& what, const Shape& shape);

}  // namespace zk::tflite_reader
