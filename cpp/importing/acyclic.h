// An import graph must be a DAG: operators that read their own outputs, or a
// model input that an operator writes, stop the import where they arise.
#pragma once

#include "core/graph.h"

namespace zk::importing {

// ValueError naming a node on the first cycle found.
void require_acyclic(const Graph& graph);

}  // namespace zk::importing
