// The order a model input is written in, where it is neither its own nor
// channels-last: said in one line with the perm that turns the model's data
// into it.
#pragma once

#include <string>

#include "core/record.h"

namespace zk::importing {

// Axis 1 moved last: [N, H, W, C] of [N, C, H, W], [N, L, C] of [N, C, L].
Shape channels_last_axes(size_t rank);

// True when an input written in the order `axes` takes a line: neither its
// own order nor channels-last.
bool order_needs_line(const Shape& axes);

// Says that input `name`, held at `held`, is written in the order `axes` (which
// count a leading 1 the file drops beyond four dimensions).
void say_input_order(const std::string& name, const Shape& held, const Shape& axes);

}  // namespace zk::importing
