// Every model output the import names must be a node of its graph: the writer
// would meet the name without a layer.
#pragma once

#include "core/graph.h"
#include "core/python.h"

namespace zk::importing {

// KeyError naming the first of `outputs` that `graph` has no node for.
void require_output_nodes(const Graph& graph, const py::iterable& outputs);

}  // namespace zk::importing
