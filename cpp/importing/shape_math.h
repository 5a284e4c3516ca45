// Shape arithmetic every reader's shaping handlers share: axes, checked sizes,
// joined shapes and the consecutive parts of a shape.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk::importing {

// A negative axis counts from the end; IndexError outside [-rank, rank).
int64_t normalized_axis(int64_t axis, size_t rank);
// [0, 1, ..., rank - 1].
Shape all_axes(size_t rank);
// a * b and a + b; ValueError on overflow.
int64_t checked_multiply(int64_t a, int64_t b);
int64_t checked_add(int64_t a, int64_t b);
// The product of the entries that `counted` accepts; ValueError on overflow.
template <class Pred>
int64_t volume(const Shape& shape, Pred counted) {
  int64_t product = 1;
  for (const int64_t entry : shape) {
    if (counted(entry)) product = checked_multiply(product, entry);
  }
  return product;
}
// The product of every entry; ValueError on overflow.
inline int64_t volume(const Shape& shape) {
  return volume(shape, [](int64_t) { return true; });
}
// The product of every entry, or nothing while a size is open (negative).
std::optional<int64_t> known_volume(const Shape& shape);
// Whether channels-last holds the elements of this channels-first 4-D shape in
// channels-first's order: only the channels or only the image has more than one.
bool order_kept_channels_last(const Shape& nchw);
// `shape` with its dimensions in the order `axes` lists them.
Shape permuted(const Shape& shape, const Shape& axes);
// "[1, 2, 3]", for messages.
std::string shape_text(const Shape& shape);
// A shape a reader fills with values while importing: ValueError, "WHAT has a
// shape of <rank> entries, more than 64", "WHAT: its shape [...] has a
// negative size" or a size past what a KFM file holds.
void require_fillable_sizes(const Shape& shape, const std::string& what);
// ValueError "WHAT: its shape [...] has sizes that multiply past ..." where a
// size is 0 and the others multiply past what numpy makes an array of.
void require_addressable(const Shape& shape, const std::string& what);

// The shape of inputs joined along `axis`: every other dimension must agree
// (an open dimension, -1, agrees with any); ValueError naming `node` otherwise.
Shape joined_shape(const std::vector<Shape>& shapes, int64_t axis, const std::string& node);

// One of the consecutive parts of `shape` along `axis`, from `start` to `stop`.
struct Part {
  Shape begin, end, shape;
};
Part part_of(const Shape& shape, int64_t axis, int64_t start, int64_t stop);
// The part's values: a copy of `array` cut to it.
py::object cut_part(const py::handle& array, const Part& part);

}  // namespace zk::importing
