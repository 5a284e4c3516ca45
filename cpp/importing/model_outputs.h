// The checks every reader makes of the model's outputs: a model that names no
// output would convert to a file of no layers, and an output without a node
// would reach the writer as a name without a layer.
#pragma once

#include <string>

#include "core/graph.h"
#include "core/python.h"

namespace zk::importing {

// ValueError "Model <source> has no outputs; there is nothing to convert" when
// `outputs` is empty; `source` names the file (or says the model came as bytes).
void require_outputs(const py::handle& outputs, const std::string& source);

// KeyError naming the first of `outputs` that `graph` has no node for.
void require_output_nodes(const Graph& graph, const py::iterable& outputs);

}  // namespace zk::importing
