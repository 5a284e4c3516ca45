/*
 * Splits a pad whose amounts may be negative into a slice that does the cropping and a pad that
 * keeps only the positive amounts. crops tells whether any split is needed. split_crop works
 * through the dimensions one at a time and raises at the first dimension that is cropped past its
 * size or is open. A crop that empties a whole dimension is reported only after every dimension
 * has passed that check.
 */
#include "importing/pad_crop.h"

#include <algorithm>
#include <optional>

#include "core/errors.h"
#include "importing/shape_math.h"

namespace zk::importing {
namespace {

// A pad that crops all of a dimension keeps nothing of its input.
[[noreturn]] void raise_whole_crop(const std::string& prefix, size_t dimension, int64_t size, const Shape& out) {
  // The message tells apart an output that has a zero size from one whose cropped dimension is
  // refilled only by the positive amounts.
  const bool empty = std::find(out.begin(), out.end(), 0) != out.end();
  raise_value_error(prefix + " crops all " + std::to_string(size) + " of dimension " + std::to_string(dimension) +
                    ", so its output " + shape_text(out) +
                    (empty ? " is empty" : " holds only the pad value and reads nothing of its input") +
                    "; such a pad does not convert");
}

}  // namespace

bool crops(const Shape& head, const Shape& tail) {
  const auto negative = [](int64_t amount) { return amount < 0; };
  return std::any_of(head.begin(), head.end(), negative) || std::any_of(tail.begin(), tail.end(), negative);
}

PadCrop split_crop(const std::string& node, const std::string& what, const Shape& in, const Shape& head,
                   const Shape& tail, const Shape& out) {
  const std::string prefix = "Node " + node + ": its " + what;
  if (head.size() != in.size() || tail.size() != in.size()) {
    raise_value_error(prefix + " gives " + std::to_string(head.size()) + " pairs of amounts for " +
                      std::to_string(in.size()) + " dimensions");
  }
  const size_t rank = in.size();
  PadCrop crop{Shape(rank), Shape(rank), Shape(rank), Shape(rank), Shape(rank)};
  std::optional<size_t> emptied;
  for (size_t d = 0; d < rank; ++d) {
    // Worked example: with in 10, head -2 and tail -3, begin is 2, end is 7 and kept is 5. With
    // head 1 and tail -3, begin is 0, end is 7 and kept is 7. An open size passes its negative
    // value through as kept.
    crop.begin[d] = std::max<int64_t>(0, -head[d]);
    crop.end[d] = in[d] + std::min<int64_t>(0, tail[d]);
    crop.kept[d] = in[d] < 0 ? in[d] : crop.end[d] - crop.begin[d];
    const bool cuts = head[d] < 0 || tail[d] < 0;
    // An open dimension may only be padded. A known dimension fails once kept is negative: with in
    // 4, head -3 and tail -2, begin is 3 and end is 2, and the message says "crops 5" (3 + 4 - 2).
    if ((in[d] < 0 && cuts) || (in[d] >= 0 && crop.kept[d] < 0)) {
      raise_value_error(prefix + " crops " + std::to_string(crop.begin[d] + in[d] - crop.end[d]) + " of dimension " +
                        std::to_string(d) + ", which " +
                        (in[d] < 0 ? std::string("is open") : "holds " + std::to_string(in[d])));
    }
    // Only the first fully emptied dimension is remembered, so any over-crop in a later dimension
    // is reported ahead of it.
    if (in[d] >= 0 && crop.kept[d] == 0 && !emptied) emptied = d;
    crop.head[d] = std::max<int64_t>(0, head[d]);
    crop.tail[d] = std::max<int64_t>(0, tail[d]);
    // adds stays false when every amount is zero or negative, for example head [0, -1] with tail
    // [0, 0].
    crop.adds = crop.adds || crop.head[d] > 0 || crop.tail[d] > 0;
  }
  if (emptied) raise_whole_crop(prefix, *emptied, in[*emptied], out);
  return crop;
}

}  // namespace zk::importing
