/*
 * Computes the output size and padding along each spatial axis of a sliding window under SAME,
 * VALID and explicit padding. spatial_spans applies same_span or valid_span to the height and
 * width of a channels-last [N, H, W, C] shape. set_window then stores the strides and paddings
 * back as four-entry vectors through widen.
 */
#include "importing/window.h"

#include <cmath>
#include <string>

#include "core/errors.h"
#include "importing/shape_math.h"

namespace zk {
namespace {

double divided(int64_t numerator, int64_t stride) {
  if (stride == 0) raise_zero_division_error("division by zero");
  return static_cast<double>(numerator) / static_cast<double>(stride);
}

}  // namespace

Span split_padding(int64_t total, bool extra_before) {
  if (total <= 0) return {};
  // E.g. a total of 3 gives head 1 and tail 2, or head 2 and tail 1 with extra_before; out stays 0
  // for the caller to set.
  const int64_t less = total / 2;
  const int64_t more = total - less;
  return extra_before ? Span{0, more, less} : Span{0, less, more};
}

Span same_span(int64_t in, int64_t extent, int64_t stride, bool extra_before) {
  const auto out = static_cast<int64_t>(std::ceil(divided(in, stride)));
  // E.g. in 7, extent 3 and stride 2 give out 4 and a total of (4 - 1) * 2 + 3 - 7 = 2, so head 1
  // and tail 1.
  Span span = split_padding((out - 1) * stride + extent - in, extra_before);
  span.out = out;
  return span;
}

// A window larger than its input has no place to stand: the TFLite interpreter
// gives it an empty output, which no layer can hold.
Span valid_span(int64_t in, int64_t extent, int64_t stride, const std::string& node) {
  // Only a non-negative in is checked; e.g. in 7, extent 3 and stride 2 give trunc(4 / 2) + 1 = 3.
  if (in >= 0 && extent > in) {
    raise_value_error("A VALID window of " + std::to_string(extent) + " in node " + node +
                      " is larger than its input of " + std::to_string(in));
  }
  return {static_cast<int64_t>(std::trunc(divided(in - extent, stride))) + 1, 0, 0};
}

int64_t padded_out(int64_t padded, int64_t extent, int64_t stride, bool round_up) {
  const int64_t room = importing::checked_add(padded, importing::checked_multiply(extent, -1));
  // Division truncates toward zero, so one is taken off for a negative remainder to floor instead:
  // room -1 at stride 2 gives fitted -1, then out 0.
  const int64_t fitted = room / stride - (room % stride < 0 ? 1 : 0);
  return importing::checked_add(fitted, round_up && room % stride != 0 ? 2 : 1);
}

std::array<Span, 2> spatial_spans(const Shape& in, const Shape& extent, const Shape& stride, bool same,
                                  const std::string& node) {
  std::array<Span, 2> spans;
  for (size_t a = 0; a < 2; ++a) {
    // The stride is checked here so that the error names the node, before divided would raise its
    // plain message.
    if (stride[a] == 0) raise_zero_division_error("division by zero: node " + node + " has a stride of 0");
    spans[a] = same ? same_span(in[1 + a], extent[a], stride[a]) : valid_span(in[1 + a], extent[a], stride[a], node);
  }
  return spans;
}

void set_window(py::dict& record, const Shape& stride, const std::array<Span, 2>& spans) {
  record["stride"] = widen(stride[0], stride[1], 1);
  record["head"] = widen(spans[0].head, spans[1].head, 0);
  record["tail"] = widen(spans[0].tail, spans[1].tail, 0);
}

Shape widen(int64_t height, int64_t width, int64_t fill) { return {fill, height, width, fill}; }

Shape shape_of_rank(const Record& node, size_t rank, const char* role, const std::string& reader) {
  Shape shape = node.output_shape();
  if (shape.size() < rank) {
    raise_noted_value_error(std::string("The ") + role + " needs a shape of " + std::to_string(rank) +
                                " entries, not " + py::str(py::cast(shape)).cast<std::string>(),
                            reader);
  }
  return shape;
}

}  // namespace zk
