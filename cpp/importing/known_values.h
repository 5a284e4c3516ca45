// Values a reader knows while importing: constants and what folding computed
// from them, and the bound on what folding may compute.
#pragma once

#include <string>

#include "core/python.h"
#include "core/record.h"

namespace zk::importing {

// 1 GiB of the float64 values that dequantized folding computes in.
constexpr int64_t kMostFoldedElements = int64_t{1} << 27;

// True when the node's record holds a known value.
inline bool is_known(const Record& node) { return node.has("np_tensor"); }

// Folding computes values in memory while importing, so a file must not be
// able to ask for more than a bounded number of elements; a larger value is
// left to the model at run time.
bool small_enough_to_fold(const Shape& shape, int64_t most_elements = kMostFoldedElements);

// The known value of a node (its np_tensor, KeyError without one) as a flat list
// of integers; ValueError when it holds numbers of another kind.
Shape known_ints(const Record& node);
// Entry 0 of known_ints; IndexError "WHAT holds no value" when it has none.
int64_t first_known_int(const Record& node, const std::string& what);
// Entry 0 of an array flattened; IndexError "WHAT holds no value" when it has none.
py::object first_entry(const py::handle& array, const std::string& what);

}  // namespace zk::importing
