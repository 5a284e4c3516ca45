// An import graph must be a DAG: operators that read their own outputs, or a
// model input that an operator writes, stop the import where they arise.
#pragma once

#include "core/graph.h"
#include "importing/node_namer.h"

namespace zk::importing {

// ValueError naming (as `named` does) a node on the first cycle found.
void require_acyclic(const Graph& graph, const NodeNamer& named = own_name);

}  // namespace zk::importing
