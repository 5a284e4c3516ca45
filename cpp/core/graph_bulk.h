// Whole-list graph changes in one networkx call each, for graphs built or
// pruned outside Python.
#pragma once

#include <string>
#include <vector>

#include "core/graph.h"

namespace zk {

struct Edge {
  std::string from, to;
  py::dict attributes;
};

void add_nodes(const Graph& graph, const Names& names);
void add_edges(const Graph& graph, const std::vector<Edge>& edges);
void remove_nodes(const Graph& graph, const Names& names);

}  // namespace zk
