// Cutting index ranges out of an array, as folding a slice needs.
#pragma once

#include "core/python.h"
#include "core/record.h"

namespace zk {

// A new array holding, on every dimension i, the entries begin[i], begin[i] + steps[i], ...
// up to end[i] (excluded). Bounds are absolute indices, never counted from the end; with a
// negative step an end of -1 reaches the first entry and a begin of -1 gives no entry.
py::array cut(const py::handle& array, const Shape& begin, const Shape& end, const Shape& steps);

}  // namespace zk
