// The import graph: a networkx DiGraph whose nodes carry Record dicts.
// All changes go through networkx so Python callers see the same object.
#pragma once

#include <string>
#include <vector>

#include "core/python.h"
#include "core/record.h"

namespace zk {

class Graph {
 public:
  explicit Graph(py::object graph) : graph_(std::move(graph)) {}
  // A new, empty insertion-ordered graph.
  static Graph create();

  const py::object& object() const { return graph_; }
  size_t size() const;
  bool has(const std::string& name) const;
  // Any hashable name, as networkx takes it.
  bool has(const py::handle& name) const;
  // Adds the node (or updates its record) and returns its record; an
  // output_shape past the rank bound is a ValueError naming the node.
  Record add_node(const std::string& name, const py::dict& record = py::dict()) const;
  Record node(const std::string& name) const;
  // Adds `to` with a copy of `from`'s record (no edges).
  Record copy_node(const std::string& from, const std::string& to) const;
  // `base`, or `base` with "_" appended until no node has the name.
  std::string unused_name(std::string base) const;
  void remove_node(const std::string& name) const;
  void add_edge(const std::string& from, const std::string& to) const;
  bool has_edge(const std::string& from, const std::string& to) const;
  void remove_edge(const std::string& from, const std::string& to) const;
  void relabel(const std::string& from, const std::string& to) const;
  // Adds every node again in `order` (the graph's nodes, each once), with its
  // record and edges: networkx's walks then follow that order, each node's
  // readers by their place in it.
  void reinsert(const Names& order) const;

  Names nodes() const;
  // networkx's own map of node name to record, in graph order: read in place,
  // for walks that look up many records.
  py::dict records() const;
  // The last `count` nodes added, in the order they were added.
  Names newest(size_t count) const;
  Names successors(const std::string& name) const;
  Names predecessors(const std::string& name) const;
  size_t in_degree(const std::string& name) const;
  size_t out_degree(const std::string& name) const;
  Names topological_order() const;

 private:
  py::object graph_;
};

}  // namespace zk
