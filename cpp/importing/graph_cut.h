// An input cut made on an imported graph (the TFLite reader's find_subgraph,
// the ONNX reader's find_subgraph_inputs), held to what subgraph_names holds a
// cut to while importing.
#pragma once

#include <functional>
#include <string>
#include <unordered_set>

#include "core/graph.h"

namespace zk::importing {

// How a cut's refusal says a node: as the model shows the tensor it stands for.
using NodeWords = std::function<std::string(const std::string&)>;

// Cuts `nodes` at the requested nodes `inputs` for the model outputs
// `outputs`: each requested node becomes a model input. A node before the cut
// that the outputs need by another way than through the requested nodes is
// refused, as `asker` ("find_subgraph") asked for the cut, when a model input
// feeds it (constants are taken along): the refusal lists the inputs as the
// caller `requested` them and says each node as `said` gives it. Returns the
// nodes the outputs need.
std::unordered_set<std::string> cut_graph_at_inputs(const Graph& nodes, const py::handle& inputs,
                                                    const py::handle& outputs, const char* asker,
                                                    const py::handle& requested, const NodeWords& said);

}  // namespace zk::importing
