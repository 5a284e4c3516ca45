// Axis permutations of arrays copied in cache-sized tiles.
#pragma once

#include "core/python.h"
#include "core/record.h"

namespace zk {

// numpy's ascontiguousarray(transpose(array, axes)), the same values in a new
// array; a C-contiguous array of numbers of 1, 2, 4 or 8 bytes each is copied
// here tile by tile, anything else by numpy.
py::array permuted_copy(const py::array& array, const Shape& axes);

}  // namespace zk
