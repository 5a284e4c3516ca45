// An input cut made on an imported graph (the TFLite reader's find_subgraph,
// the ONNX reader's find_subgraph_inputs), held to what subgraph_names holds a
// cut to while importing.
#pragma once

#include <string>
#include <unordered_set>

#include "core/graph.h"

namespace zk::importing {

// Cuts `nodes` at the requested nodes `inputs` for the model outputs
// `outputs`: each requested node becomes a model input. A node before the cut
// that the outputs need by another way than through the requested nodes is
// refused, as `asker` ("find_subgraph") asked for the cut, when a model input
// feeds it (constants are taken along). Returns the nodes the outputs need.
std::unordered_set<std::string> cut_graph_at_inputs(const Graph& nodes, const py::handle& inputs,
                                                    const py::handle& outputs, const char* asker);

}  // namespace zk::importing
