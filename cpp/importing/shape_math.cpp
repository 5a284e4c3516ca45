/*
 * Shape arithmetic shared by the readers: normalizing axes, overflow-checked products and sums,
 * permuting dimensions, joining shapes along an axis, checking sizes before arrays are made, and
 * cutting consecutive parts. A negative size stands for an open dimension throughout. Each check
 * raises a Python exception that names what was checked.
 */
#include "importing/shape_math.h"

#include <algorithm>
#include <limits>

#include "core/array_cut.h"
#include "core/errors.h"
#include "core/rank_bound.h"

namespace zk::importing {

int64_t normalized_axis(int64_t axis, size_t rank) {
  const auto extent = static_cast<int64_t>(rank);
  // Rank 3 accepts -3 through 2, and -1 becomes 2. Rank 0 accepts no axis.
  if (axis < -extent || axis >= extent) {
    raise_index_error("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  }
  return axis < 0 ? axis + extent : axis;
}

Shape all_axes(size_t rank) {
  Shape axes(rank);
  for (size_t i = 0; i < rank; ++i) axes[i] = static_cast<int64_t>(i);
  return axes;
}

int64_t checked_multiply(int64_t a, int64_t b) {
  int64_t product = 0;
  // The GCC/Clang builtin reports wraparound; product is used only when it reports none.
  if (__builtin_mul_overflow(a, b, &product)) raise_value_error("Shape volume overflows");
  return product;
}

int64_t checked_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) raise_value_error("Shape arithmetic overflows");
  return sum;
}

std::optional<int64_t> known_volume(const Shape& shape) {
  // Any open size makes the volume unknown. Otherwise volume may still raise on overflow.
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) return std::nullopt;
  return volume(shape);
}

// Needs at least four entries. For example, [1, 3, 1, 1] and [1, 1, 5, 5] keep their order, while
// [1, 3, 5, 5] does not; the batch size is not looked at.
bool order_kept_channels_last(const Shape& nchw) { return nchw[1] == 1 || (nchw[2] == 1 && nchw[3] == 1); }

Shape permuted(const Shape& shape, const Shape& axes) {
  Shape moved;
  // Each axis indexes shape directly, so a negative axis must be normalized first.
  for (const int64_t axis : axes) moved.push_back(shape[static_cast<size_t>(axis)]);
  return moved;
}

std::string shape_text(const Shape& shape) { return py::str(py::cast(shape)).cast<std::string>(); }

Shape joined_shape(const std::vector<Shape>& shapes, int64_t axis, const std::string& node) {
  // Needs at least one shape, and starts from a copy of the first.
  Shape joined = shapes.front();
  for (size_t k = 1; k < shapes.size(); ++k) {
    const Shape& other = shapes[k];
    // A rank mismatch fails without looking at any size.
    bool fits = other.size() == joined.size();
    for (size_t i = 0; fits && i < other.size(); ++i) {
      const bool open = other[i] < 0 || joined[i] < 0;
      if (static_cast<int64_t>(i) == axis) {
        // Along the axis, sizes add unless either one is open, which makes the result -1. For
        // example, [2, 3] and [2, 4] joined on axis 1 give [2, 7], and [2, -1] with [2, 4] gives
        // [2, -1].
        joined[i] = open ? -1 : joined[i] + other[i];
      } else {
        // Off the axis, an open size agrees with anything but joined keeps its own entry. So [-1,
        // 3] joined with [5, 3] on axis 1 still has -1 in dimension 0.
        fits = open || other[i] == joined[i];
      }
    }
    if (!fits) {
      raise_value_error("Cannot join shapes " + shape_text(shapes.front()) + " and " + shape_text(other) +
                        " along axis " + std::to_string(axis) + " in node " + node + ".");
    }
  }
  return joined;
}

void require_fillable_sizes(const Shape& shape, const std::string& what) {
  // The rank is checked before any size, so an over-long shape is refused first.
  zk::check_rank(shape.size(), what);
  const std::string described = what + ": its shape " + shape_text(shape);
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) {
    raise_value_error(described + " has a negative size");
  }
  // A layer's shape is a vector of int32.
  constexpr int64_t kLargestSize = std::numeric_limits<int32_t>::max();
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size > kLargestSize; })) {
    raise_value_error(described + " has a size past " + std::to_string(kLargestSize) +
                      ", the largest a KFM file holds");
  }
  require_addressable(shape, what);
}

void require_addressable(const Shape& shape, const std::string& what) {
  // numpy counts the bytes of every size but 0 before it makes any array, also one of no values,
  // which no budget of values counts.
  if (std::find(shape.begin(), shape.end(), 0) == shape.end()) return;
  // A bound of INT64_MAX / 16 leaves room to multiply the count by up to 16 bytes per value
  // without overflowing int64.
  constexpr int64_t kMostValues = std::numeric_limits<int64_t>::max() / 16;
  int64_t product = 1;
  for (const int64_t size : shape) {
    // Zero sizes are skipped. For example, [0, 2^40, 2^40] multiplies to 2^80 and raises.
    if (size > 0 && (__builtin_mul_overflow(product, size, &product) || product > kMostValues)) {
      raise_value_error(what + ": its shape " + shape_text(shape) +
                        " has sizes that multiply past what any array can hold");
    }
  }
}

Part part_of(const Shape& shape, int64_t axis, int64_t start, int64_t stop) {
  // begin starts at all zeros, while end and shape start as the whole shape; only the axis entry
  // changes. For example, [4, 6] with axis 1, start 2 and stop 5 gives begin [0, 2], end [4, 5]
  // and shape [4, 3].
  Part part{Shape(shape.size(), 0), shape, shape};
  const auto at = static_cast<size_t>(axis);
  part.begin[at] = start;
  part.end[at] = stop;
  part.shape[at] = stop - start;
  return part;
}

py::object cut_part(const py::handle& array, const Part& part) {
  // Cuts with a stride of 1 in every dimension.
  return cut(array, part.begin, part.end, Shape(part.begin.size(), 1));
}

}  // namespace zk::importing
