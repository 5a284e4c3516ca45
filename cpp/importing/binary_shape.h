// Output shape of a broadcasting two-operand operator.
#pragma once

#include <optional>

#include "core/record.h"

namespace zk {

// numpy's broadcast of two shapes, with -1 (an open dimension) yielding to a
// known size; nothing when a pair of known sizes cannot broadcast.
std::optional<Shape> broadcast_shape(const Shape& x, const Shape& y);

// broadcast_shape; shapes that cannot broadcast give the longer shape, else
// the one of larger volume, else y.
Shape calc_binary_shape(const Shape& x, const Shape& y);

}  // namespace zk
