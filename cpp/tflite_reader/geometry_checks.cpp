/*
 * Checks an operator's geometry against what the interpreter accepts, raising a ValueError that
 * names the layer through Frame::layer() or the caller's description. refuse_below and
 * refuse_wide_stride test (height, width) pairs, broadcast_operands reads two nodes' shapes from
 * the frame's graph, and require_tensor_size multiplies out a shape. transposed_sizes_refused is
 * the one that returns its message rather than raising, leaving the caller to decide what to do
 * with it. The functions keep no state and can be called in any order.
 */
#include "tflite_reader/geometry_checks.h"

#include <algorithm>
#include <limits>

#include "core/errors.h"
#include "importing/binary_shape.h"
#include "importing/shape_math.h"

namespace zk::tflite_reader {

void refuse_below(const Frame& frame, const char* what, const Shape& pair) {
  // Only pair[0] and pair[1] are read; a window of 0 x 3 fails here and raises "... has a window
  // of 0 x 3, where the interpreter needs 1 or more".
  if (pair[0] >= 1 && pair[1] >= 1) return;
  raise_value_error(frame.layer() + " has a " + what + " of " + std::to_string(pair[0]) + " x " +
                    std::to_string(pair[1]) + ", where the interpreter needs 1 or more");
}

std::optional<std::string> transposed_sizes_refused(bool same, const Shape& stride, const Shape& window,
                                                    const Shape& in, const Shape& out) {
  static const char* const kAxes[] = {"height", "width"};
  for (size_t a = 0; a < 2; ++a) {
    // The input size a convolution over the output gives, rounded toward zero.
    const int64_t given_back = (out[a] + stride[a] - (same ? 1 : window[a])) / stride[a];
    // A negative input size is not checked, and height is tested before width, so the message
    // names the first axis that disagrees.
    if (in[a] < 0 || given_back == in[a]) continue;
    return std::string("its output ") + kAxes[a] + " of " + std::to_string(out[a]) + " under stride " +
           std::to_string(stride[a]) + " and " + (same ? "SAME" : "VALID") + " padding comes from an input " +
           kAxes[a] + " of " + std::to_string(given_back) + ", not " + std::to_string(in[a]);
  }
  return std::nullopt;
}

void refuse_wide_stride(const Frame& frame, const Shape& stride) {
  constexpr int64_t kLargestStride = std::numeric_limits<int16_t>::max();
  if (stride[0] <= kLargestStride && stride[1] <= kLargestStride) return;
  raise_value_error(frame.layer() + " has a stride of " + std::to_string(stride[0]) + " x " +
                    std::to_string(stride[1]) + ", past " + std::to_string(kLargestStride) +
                    ": LiteRT refuses it and TFLite Micro keeps only its low 16 bits");
}

Shape broadcast_operands(const Frame& frame, const std::string& x, const std::string& y) {
  const Shape left = frame.graph().node(x).output_shape(), right = frame.graph().node(y).output_shape();
  if (auto shape = broadcast_shape(left, right)) return *shape;
  raise_value_error(frame.layer() + " reads " + x + " of shape " + importing::shape_text(left) + " and " + y +
                    " of shape " + importing::shape_text(right) + ", which do not broadcast");
}

// The kernels count a tensor's values in a 32-bit int.
void require_tensor_size(const std::string& what, const Shape& shape) {
  constexpr int64_t kMostValues = std::numeric_limits<int32_t>::max();
  // A shape with a zero entry holds no values and passes at once, so [0, 100000, 100000] is
  // accepted even though its other sizes multiply past the limit.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return;
  int64_t values = 1;
  for (const int64_t size : shape) {
    if (size < 0) continue;
    // The product is checked after each factor; [65536, 32768] reaches 2147483648, one past
    // 2147483647, and is refused. The builtin catches int64 overflow, and negative sizes skipped
    // above count as 1.
    if (__builtin_mul_overflow(values, size, &values) || values > kMostValues) {
      raise_value_error(what + " has the shape " + importing::shape_text(shape) + ", more values than the " +
                        std::to_string(kMostValues) + " the interpreter counts in a tensor");
    }
  }
}

}  // namespace zk::tflite_reader
