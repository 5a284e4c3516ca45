// Output shape of a broadcasting two-operand operator.
#pragma once

#include "core/record.h"

namespace zk {

// numpy's broadcast rule, with -1 (an open dimension) yielding to a known size.
Shape calc_binary_shape(const Shape& x, const Shape& y);

}  // namespace zk
