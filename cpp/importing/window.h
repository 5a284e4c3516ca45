// Sliding-window arithmetic of convolution and pooling: output sizes and the
// padding added before and after one spatial axis.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "core/record.h"

namespace zk {

struct Span {
  int64_t out = 0;
  int64_t head = 0;
  int64_t tail = 0;
};

// SAME: out = ceil(in / stride); a positive total padding is split with the
// extra unit after (before when `extra_before`), and a total of zero or less
// pads nothing.
Span same_span(int64_t in, int64_t extent, int64_t stride, bool extra_before = false);
// VALID: out = trunc((in - extent) / stride) + 1, no padding; ValueError naming
// `node` for a window larger than a known input.
Span valid_span(int64_t in, int64_t extent, int64_t stride, const std::string& node);
// Explicit padding: the windows of reach `extent` that fit in `padded` entries
// at `stride`, floor((padded - extent) / stride) + 1, with a last window that
// runs past the end when `round_up`. `stride` is at least 1; ValueError when
// the sizes overflow.
int64_t padded_out(int64_t padded, int64_t extent, int64_t stride, bool round_up);
// The split of a total padding: floor(total / 2) before and the rest after, or
// the other way round when `extra_before`.
Span split_padding(int64_t total, bool extra_before = false);

// The SAME or VALID span of both spatial axes (height, width) of a channels-last
// input; `extent` is the window's reach along each, `node` the one it serves.
std::array<Span, 2> spatial_spans(const Shape& in, const Shape& extent, const Shape& stride, bool same,
                                  const std::string& node);
// Sets "stride", "head" and "tail", in that order, in the channels-last form.
void set_window(py::dict& record, const Shape& stride, const std::array<Span, 2>& spans);

// [fill, height, width, fill]: a spatial pair in the four-entry channels-last form.
Shape widen(int64_t height, int64_t width, int64_t fill);

// The model's shape of an operand that must have `rank` entries; a ValueError
// naming its `role`, with `reader` (the node that reads it) as its note.
Shape shape_of_rank(const Record& node, size_t rank, const char* role, const std::string& reader);

}  // namespace zk
