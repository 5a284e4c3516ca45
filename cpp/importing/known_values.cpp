#include "importing/known_values.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"

namespace zk::importing {

bool small_enough_to_fold(const Shape& shape, int64_t most_elements) {
  if (std::find(shape.begin(), shape.end(), 0) != shape.end()) return true;
  int64_t count = 1;
  for (const int64_t size : shape) {
    if (__builtin_mul_overflow(count, size, &count) || count > most_elements) return false;
  }
  return true;
}

// A model may store any element type in a tensor that should hold sizes or axes.
Shape known_ints(const Record& node) {
  return integer_entries(node["np_tensor"], "An operand that gives sizes or axes");
}

int64_t first_known_int(const Record& node) {
  const Shape ints = known_ints(node);
  if (ints.empty()) raise_index_error("index 0 is out of bounds for axis 0 with size 0");
  return ints.front();
}

py::object first_entry(const py::handle& array) { return reshape(array, {-1})[py::int_(0)]; }

}  // namespace zk::importing
