// The order nodes are imported in: onnxruntime sorts a graph's nodes before it
// runs them, so a model may list a node before the node that makes its input.
#pragma once

#include <cstddef>
#include <vector>

#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {

// The positions of `nodes` in a topological order: the model's own order where
// the model lists every producer before its readers. A list out of order gives
// the same order however it is shuffled, and so the same file: the nodes the
// edges leave unordered come by their first output's name, its digits read as
// numbers (t2 before t10, as most makers number the tensors they list).
// ValueError naming a node on a cycle (one that reads its own output, directly
// or through others).
std::vector<size_t> import_order(const NodeList& nodes);

// The positions of `nodes` in the order import_order gives a list out of
// order, whatever order the list is in: what ranks nodes alike for every
// listing of one model.
std::vector<size_t> canonical_order(const NodeList& nodes);

}  // namespace zk::onnx_reader
