/*
 * Resolves one dimension of a strided slice to a begin, end, stride and extent. strided_extent
 * counts the entries taken. resolve_slice_range handles a stride of 0, shrunk dimensions, open
 * dimensions and clamping before it counts.
 */
#include "importing/slice_bounds.h"

#include <algorithm>

#include "core/errors.h"

namespace zk {

int64_t strided_extent(int64_t begin, int64_t end, int64_t stride) {
  const int64_t interval = end - begin;
  // For example, begin 5, end 2 and stride 1 points away and takes 0 entries.
  if (interval == 0 || (interval < 0) != (stride < 0)) return 0;
  // Rounds the count up: an interval of 7 with stride 3 gives 2 + 1 = 3 entries, and an interval
  // of -5 with stride -2 also gives 3.
  return interval / stride + (interval % stride != 0 ? 1 : 0);
}

SliceRange resolve_slice_range(int64_t dim, int64_t begin, int64_t end, int64_t stride, bool begin_masked,
                               bool end_masked, bool shrink, const std::string& node) {
  if (stride == 0) raise_value_error("Strided slice " + node + " has a stride of 0.");
  if (shrink) {
    // The interpreter clamps an index before the first entry to the first; past
    // the last there is no entry to take.
    int64_t at = begin_masked ? 0 : begin;
    // With dim 4, begin -1 becomes 3 and begin -9 becomes 0.
    if (at < 0 && dim >= 0) at = std::max<int64_t>(at + dim, 0);
    if (dim >= 0 && at >= dim) {
      raise_value_error("Strided slice " + node + " takes index " + std::to_string(begin) +
                        " of a dimension of " + std::to_string(dim) + ".");
    }
    return {at, at + 1, 1, 1};
  }
  if (dim < 0) return {begin_masked ? 0 : begin, end_masked ? -1 : end, stride, -1};
  const int64_t low = stride > 0 ? 0 : -1;
  // With a negative stride the bounds run from dim - 1 down to -1, one step before the first
  // entry, so a reversed slice can still take index 0.
  const int64_t high = stride > 0 ? dim : dim - 1;
  auto canonical = [&](int64_t index, bool masked, bool is_end) {
    // A masked begin is 0 for a positive stride and dim - 1 for a negative one. A masked end is
    // dim or -1 respectively.
    if (masked) return (stride > 0) == is_end ? high : low;
    const int64_t forward = index < 0 ? index + dim : index;
    return std::clamp(forward, low, high);
  };
  const int64_t first = canonical(begin, begin_masked, false), last = canonical(end, end_masked, true);
  // For example, dim 5, begin -1, a masked end and stride -2 give first 4 and last -1, with extent
  // 3 (indices 4, 2, 0).
  return {first, last, stride, strided_extent(first, last, stride)};
}

}  // namespace zk
