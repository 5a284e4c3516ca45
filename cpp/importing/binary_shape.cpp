/*
 * Computes the output shape of a broadcasting two-operand operator. broadcast_shape aligns the
 * shapes from their last dimension and resolves each pair. calc_binary_shape uses it and, when the
 * shapes cannot broadcast, falls back to choosing one operand's shape.
 */
#include "importing/binary_shape.h"

#include <algorithm>

namespace zk {
namespace {

// Sizes of 0 or below count as 1, so an open dimension adds nothing: {-1, 3, 4} has volume 12.
int64_t volume(const Shape& shape) {
  int64_t product = 1;
  for (int64_t size : shape) {
    if (size > 0) product *= size;
  }
  return product;
}

}  // namespace

std::optional<Shape> broadcast_shape(const Shape& x, const Shape& y) {
  const size_t rank = std::max(x.size(), y.size());
  Shape result(rank);
  for (size_t i = 0; i < rank; ++i) {
    // Dimensions missing from the shorter shape count as 1: with x {3, 4} and y {2, 3, 4}, rank is
    // 3 and a is 1 at i = 0.
    const int64_t a = i + x.size() < rank ? 1 : x[i + x.size() - rank];
    const int64_t b = i + y.size() < rank ? 1 : y[i + y.size() - rank];
    if (a == b || b == 1) {
      result[i] = a;
    } else if (a == 1) {
      result[i] = b;
    } else if (a == -1 || b == -1) {
      result[i] = std::max(a, b);
    } else {
      return std::nullopt;
    }
  }
  return result;
}

Shape calc_binary_shape(const Shape& x, const Shape& y) {
  if (auto shape = broadcast_shape(x, y)) return *shape;
  if (x.size() != y.size()) return x.size() > y.size() ? x : y;
  return volume(x) > volume(y) ? x : y;
}

}  // namespace zk
