/*
 * Wraps a networkx DiGraph held as a Python object, sending each query and change through the
 * graph's own methods so Python code sharing the object sees every edit. Node records are the
 * per-node attribute dicts networkx keeps. relabel and reinsert rebuild nodes by hand, collecting
 * edges before removing nodes, since removal drops a node's edges.
 */
#include "core/graph.h"

#include "core/rank_bound.h"

namespace zk {
namespace {

Names to_names(const py::handle& iterable) {
  Names names;
  // Each item goes through str() first, so non-string node names come back as their text.
  for (const auto& item : iterable) names.push_back(py::str(item).cast<std::string>());
  return names;
}

py::module_ networkx() { return import("networkx"); }

// Whatever a reader computes, no node takes on a shape past the rank bound.
void check_node_rank(const std::string& name, const py::dict& record) {
  // A record without output_shape, or whose shape has no length, is not checked.
  if (!record.contains("output_shape")) return;
  const py::object shape = record["output_shape"];
  if (py::hasattr(shape, "__len__")) check_rank(py::len(shape), "Node " + name);
}

}  // namespace

Graph Graph::create() { return Graph(networkx().attr("DiGraph")()); }

size_t Graph::size() const { return py::len(graph_); }

bool Graph::has(const std::string& name) const { return graph_.attr("has_node")(name).cast<bool>(); }

bool Graph::has(const py::handle& name) const { return graph_.attr("has_node")(name).cast<bool>(); }

Record Graph::add_node(const std::string& name, const py::dict& record) const {
  check_node_rank(name, record);
  // Keyword expansion stores each record key as a node attribute; for an existing node, networkx
  // merges these over its current attributes.
  graph_.attr("add_node")(name, **record);
  return node(name);
}

Record Graph::node(const std::string& name) const {
  return Record(graph_.attr("nodes")[py::str(name)].cast<py::dict>());
}

Record Graph::copy_node(const std::string& from, const std::string& to) const {
  // dict.copy is shallow: top-level keys are separate afterwards, nested values stay shared.
  return add_node(to, node(from).dict().attr("copy")());
}

// One underscore per taken name: with "a" and "a_" present, base "a" yields "a__".
std::string Graph::unused_name(std::string base) const {
  while (has(base)) base += "_";
  return base;
}

void Graph::remove_node(const std::string& name) const { graph_.attr("remove_node")(name); }

void Graph::add_edge(const std::string& from, const std::string& to) const { graph_.attr("add_edge")(from, to); }

bool Graph::has_edge(const std::string& from, const std::string& to) const {
  return graph_.attr("has_edge")(from, to).cast<bool>();
}

void Graph::remove_edge(const std::string& from, const std::string& to) const {
  graph_.attr("remove_edge")(from, to);
}

// What networkx's relabel_nodes does in place for one node, without its scan
// of every node of the graph (a pass that renames many nodes paid it each time):
// the record moves to the new name (merged into a node already there, which keeps
// its place), out-edges then in-edges follow with their data.
void Graph::relabel(const std::string& from, const std::string& to) const {
  if (from == to || !has(from)) return;
  const py::str old_name(from);
  const py::str new_name(to);
  const auto renamed = [&](const py::handle& name) {
    // A self-loop on `from` has both ends renamed, so it becomes a self-loop on `to`.
    return name.equal(old_name) ? py::object(new_name) : py::reinterpret_borrow<py::object>(name);
  };
  const py::dict record = graph_.attr("nodes")[old_name];
  graph_.attr("add_node")(new_name, **record);
  py::list edges;
  for (const auto& edge : graph_.attr("succ")[old_name].attr("items")()) {
    edges.append(py::make_tuple(new_name, renamed(edge[py::int_(0)]), edge[py::int_(1)]));
  }
  for (const auto& edge : graph_.attr("pred")[old_name].attr("items")()) {
    edges.append(py::make_tuple(renamed(edge[py::int_(0)]), new_name, edge[py::int_(1)]));
  }
  // Removing the node drops its edges, which is why they were copied into `edges` first, each with
  // its data dict.
  graph_.attr("remove_node")(old_name);
  graph_.attr("add_edges_from")(edges);
}

void Graph::reinsert(const Names& order) const {
  const py::object records = graph_.attr("nodes");
  const py::object pred = graph_.attr("pred");
  py::list nodes, edges;
  // Only in-edges are gathered per node, so each edge is collected exactly once, at its target.
  for (const std::string& name : order) {
    const py::str node(name);
    nodes.append(py::make_tuple(node, records[node]));
    for (const auto& edge : pred[node].attr("items")()) {
      edges.append(py::make_tuple(edge[py::int_(0)], node, edge[py::int_(1)]));
    }
  }
  // The node view is copied to a list first, since networkx's node dict cannot change size while
  // it is iterated.
  graph_.attr("remove_nodes_from")(py::list(graph_.attr("nodes")));
  graph_.attr("add_nodes_from")(nodes);
  graph_.attr("add_edges_from")(edges);
}

Names Graph::nodes() const { return to_names(graph_.attr("nodes")); }

// The live internal dict, so edits to a record show in the graph.
py::dict Graph::records() const { return graph_.attr("_node"); }

// From the end of networkx's node map, which keeps the order nodes were added in.
Names Graph::newest(size_t count) const {
  Names names;
  // Walks the map backwards, stops after `count` names, then reverses: with nodes a, b, c, d and
  // count 2 it collects d, c and returns c, d.
  if (count == 0) return names;
  for (const auto& name : import("builtins").attr("reversed")(graph_.attr("_node"))) {
    names.push_back(py::str(name).cast<std::string>());
    if (names.size() == count) break;
  }
  return Names(names.rbegin(), names.rend());
}

Names Graph::successors(const std::string& name) const { return to_names(graph_.attr("successors")(name)); }

Names Graph::predecessors(const std::string& name) const { return to_names(graph_.attr("predecessors")(name)); }

size_t Graph::in_degree(const std::string& name) const { return graph_.attr("in_degree")(name).cast<size_t>(); }

size_t Graph::out_degree(const std::string& name) const { return graph_.attr("out_degree")(name).cast<size_t>(); }

Names Graph::topological_order() const { return to_names(networkx().attr("topological_sort")(graph_)); }

}  // namespace zk
