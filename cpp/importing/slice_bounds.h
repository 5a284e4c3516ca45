// The bounds of one dimension of a strided slice, resolved as the TFLite
// interpreter resolves them.
#pragma once

#include <cstdint>
#include <string>

namespace zk {

// What a strided slice takes of one input dimension.
struct SliceRange {
  int64_t begin = 0, end = 0, stride = 1, extent = 0;
};

// How many entries a stride takes from `begin` towards `end` (0 where it
// points away); no stride can overflow it.
int64_t strided_extent(int64_t begin, int64_t end, int64_t stride);

// Negative indices count from the end, masked bounds take the whole dimension,
// the rest is clamped to it; a shrunk dimension takes the one entry at `begin`.
// An open dimension (`dim` < 0) keeps the bounds and gets extent -1. ValueError
// naming `node` for a stride of 0 or a shrunk index past the dimension.
SliceRange resolve_slice_range(int64_t dim, int64_t begin, int64_t end, int64_t stride, bool begin_masked,
                               bool end_masked, bool shrink, const std::string& node);

}  // namespace zk
