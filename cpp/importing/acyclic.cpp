/*
 * Rejects a graph that networkx finds cyclic, naming a node on a cycle.
 */
#include "importing/acyclic.h"

#include "core/errors.h"

namespace zk::importing {

void require_acyclic(const Graph& graph, const NodeNamer& named) {
  const py::module_ nx = import("networkx");
  if (nx.attr("is_directed_acyclic_graph")(graph.object()).cast<bool>()) return;
  const py::list cycle = nx.attr("find_cycle")(graph.object());
  // find_cycle returns edges; the source of the first edge is named.
  const std::string name = py::str(cycle[0].cast<py::tuple>()[0]);
  raise_value_error("Node " + named(name) + " depends on its own output: the model's operators form a cycle");
}

}  // namespace zk::importing
