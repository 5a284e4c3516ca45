/*
 * Bounds what folding may compute and reads the first entry of known values. A value with no
 * entries raises IndexError instead of being indexed.
 */
#include "importing/known_values.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"

namespace zk::importing {

bool small_enough_to_fold(const Shape& shape, int64_t most_elements) {
  // Any zero extent means no elements, so the shape passes even when other extents are huge.
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
  int64_t count = 1;
  for (const int64_t size : shape) {
    // Overflow or passing the bound refuses the shape. For example, [2^14, 2^14] gives 2^28, which
    // exceeds the default 2^27.
    if (__builtin_mul_overflow(count, size, &count) || count > most_elements) return false;
  }
  return true;
}

// A model may store any element type in a tensor that should hold sizes or axes.
Shape known_ints(const Record& node) {
  return integer_entries(node["np_tensor"], "An operand that gives sizes or axes");
}

int64_t first_known_int(const Record& node, const std::string& what) {
  const Shape ints = known_ints(node);
  if (ints.empty()) raise_index_error(what + " holds no value");
  return ints.front();
}

py::object first_entry(const py::handle& array, const std::string& what) {
  // The array is flattened to one dimension, so entry 0 exists only when the array has any value.
  const py::object entries = reshape(array, {-1});
  if (py::len(entries) == 0) raise_index_error(what + " holds no value");
  return entries[py::int_(0)];
}

}  // namespace zk::importing
