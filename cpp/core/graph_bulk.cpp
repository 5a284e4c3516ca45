/*
 * Applies a list of node or edge changes through one networkx call each, passing names as a Python
 * list and each Edge as a (from, to, attributes) tuple.
 */
#include "core/graph_bulk.h"

namespace zk {

void add_nodes(const Graph& graph, const Names& names) { graph.object().attr("add_nodes_from")(py::cast(names)); }

void add_edges(const Graph& graph, const std::vector<Edge>& edges) {
  py::list items(edges.size());
  for (size_t i = 0; i < edges.size(); ++i) {
    items[i] = py::make_tuple(edges[i].from, edges[i].to, edges[i].attributes);
  }
  graph.object().attr("add_edges_from")(items);
}

void remove_nodes(const Graph& graph, const Names& names) { graph.object().attr("remove_nodes_from")(py::cast(names)); }

}  // namespace zk
