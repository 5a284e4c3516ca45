// The order nodes are imported in: onnxruntime sorts a graph's nodes before it
// runs them, so a model may list a node before the node that makes its input.
#pragma once

#include <cstddef>
#include <vector>

#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {

// The model's nodes in a topological order that does not depend on how the
// model lists them: what every step of the import reads. The nodes the edges
// leave unordered come by their first output's name, its digits read as
// numbers (t2 before t10, as most makers number the tensors they list).
// ValueError naming a node on a cycle (one that reads its own output, directly
// or through others).
NodeList canonical_nodes(const py::handle& proto_nodes);

// Each node's place in the order the model gives, for `nodes` in canonical
// order: its place in the model's list where every producer is listed before
// its readers, else its canonical place (a list out of order gives no order).
std::vector<size_t> model_ranks(const NodeList& nodes);

}  // namespace zk::onnx_reader
