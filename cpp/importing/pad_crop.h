// A pad with negative amounts crops: a slice ahead of it cuts what they take,
// and the pad is left adding what the others add.
#pragma once

#include <string>

#include "core/record.h"

namespace zk::importing {

struct PadCrop {
  // The slice: its bounds and the extents it keeps, one per dimension.
  Shape begin, end, kept;
  // What the pad still adds, and whether it adds anything.
  Shape head, tail;
  bool adds = false;
};

// Whether an amount of `head` or `tail` is negative.
bool crops(const Shape& head, const Shape& tail);

// The slice and the pad that pad `node` becomes over an input of shape `in`
// (an open size is negative; only a dimension it crops needs its size). `what`
// names the operator in messages ("Pad"); `out` is the pad's own output shape.
// ValueError naming the node for amounts that are not one pair per dimension,
// a crop of more than a dimension holds or of an open one, and a crop of a
// whole dimension, which leaves nothing of the input.
PadCrop split_crop(const std::string& node, const std::string& what, const Shape& in, const Shape& head,
                   const Shape& tail, const Shape& out);

}  // namespace zk::importing
