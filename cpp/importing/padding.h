// What a pad node fills with, for readers that fold pads into convolutions.
#pragma once

#include "core/record.h"

namespace zk::importing {

// The pad fills with zero, or with the zero point of a quantized pad (which stands for zero).
bool pads_with_zero(const Record& pad);

}  // namespace zk::importing
