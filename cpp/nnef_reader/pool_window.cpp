// Where a 4-D pool's window lies among the dimensions of its NNEF input.
#include <algorithm>

#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// One side of the padding in NNEF's order: the handler's `padding` pairs, or
// else (a plug-in's node) the spatial entries of `head` or `tail`.
Shape padding_side(const Record& node, size_t side) {
  if (node.has("padding") && py::len(node["padding"]) == 4) {
    Shape amounts;
    for (const auto& pair : node["padding"]) amounts.push_back(as_int(pair[py::int_(side)]));
    return amounts;
  }
  const Shape placed = ints_of(node[side == 0 ? "head" : "tail"]);
  return {0, 0, placed.at(1), placed.at(2)};
}

}  // namespace

bool PoolWindow::within(std::initializer_list<int64_t> allowed) const {
  return std::all_of(dims.begin(), dims.end(), [&](int64_t dim) {
    return std::find(allowed.begin(), allowed.end(), dim) != allowed.end();
  });
}

PoolWindow pool_window(const Record& node) {
  const Shape size = ints_of(node["size"]), stride = ints_of(node["stride"]);
  PoolWindow window{{}, padding_side(node, 0), padding_side(node, 1)};
  for (size_t i = 0; i < 4; ++i) {
    if (size.at(i) != 1 || stride.at(i) != 1 || window.before[i] != 0 || window.after[i] != 0) {
      window.dims.push_back(int64_t(i));
    }
  }
  return window;
}

}  // namespace zk::nnef_reader
