// The one line a reshape whose target cannot hold its input's values is refused with.
#pragma once

#include "core/record.h"

namespace zk::importing {

// ValueError "Improper Reshape: ..." naming the input's shape and count of values
// and the target's. `counted` is the target with what its entries stand for
// filled in (a -1 still open counts as "a multiple of" the rest).
[[noreturn]] void raise_improper_reshape(const Shape& input, const Shape& target, const Shape& counted);

}  // namespace zk::importing
