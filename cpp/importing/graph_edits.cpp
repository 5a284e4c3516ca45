/*
 * Holds graph edits the readers' clean-up passes share. Some rename operand keys and move edges so
 * a consumer reads another node. Some turn nodes into model inputs or constants by stripping their
 * records to a fixed set of keys and cutting their in-edges. Others walk the graph forward or back
 * to find reachable nodes and prune the rest.
 */
#include "importing/graph_edits.h"

#include <algorithm>
#include <unordered_set>

#include "core/graph_bulk.h"
#include "importing/subgraph_names.h"

namespace zk {

void keep_only_keys(const Record& record, std::initializer_list<const char*> keys) {
  // Keys are erased after the walk, so the dict is not changed while it is iterated.
  Names dropped;
  for (const auto& item : record.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (std::none_of(keys.begin(), keys.end(), [&](const char* kept) { return key == kept; })) dropped.push_back(key);
  }
  for (const std::string& key : dropped) record.erase(key.c_str());
}

void remove_in_edges(const Graph& nodes, const std::string& name) {
  for (const std::string& producer : nodes.predecessors(name)) nodes.remove_edge(producer, name);
}

namespace {

bool is_node(const Graph& nodes, const py::handle& name) {
  // A non-text item counts as no node instead of failing a cast.
  return py::isinstance<py::str>(name) && nodes.has(name.cast<std::string>());
}

}  // namespace

bool all_nodes(const Graph& nodes, const py::handle& names) {
  for (const auto& name : names) {
    if (!is_node(nodes, name)) return false;
  }
  return true;
}

void say_missing_nodes(const char* side, const Graph& nodes, const py::handle& names,
                       const importing::InputsPastOutputs& past) {
  importing::say_missing_names(
      side, names, [&nodes](const py::handle& name) { return is_node(nodes, name); }, past);
}

bool rename_operand(const Record& record, const std::string& from, const std::string& to) {
  bool renamed = false;
  // Only these keys and values are examined; a key holding a non-text value is left alone.
  for (const char* key : {"input", "x", "y", "filter", "bias", "A", "B"}) {
    if (record.has(key) && py::isinstance<py::str>(record[key]) && record.text(key) == from) {
      record.set(key, to);
      renamed = true;
    }
  }
  if (!record.has("values")) return renamed;
  Names values = record.names("values");
  bool listed = false;
  for (auto& value : values) {
    // Every matching entry changes: ["a", "c", "a"] with from "a" and to "b" becomes ["b", "c",
    // "b"].
    if (value == from) {
      value = to;
      listed = true;
    }
  }
  // A new list: other records may share the one this record holds.
  if (listed) record.set("values", values);
  return renamed || listed;
}

void move_consumers(const Graph& nodes, const std::string& from, const std::string& to) {
  for (const std::string& consumer : nodes.successors(from)) move_consumer(nodes, consumer, from, to);
}

void move_consumer(const Graph& nodes, const std::string& consumer, const std::string& from, const std::string& to) {
  rename_operand(nodes.node(consumer), from, to);
  // The edge from `from` is removed only when present; the edge from `to` is added either way.
  if (nodes.has_edge(from, consumer)) nodes.remove_edge(from, consumer);
  nodes.add_edge(to, consumer);
}

void copy_quantization(const Record& from, const Record& to) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) {
    // A key that `from` lacks is left as it is on `to`, not erased.
    if (from.has(key)) to.set(key, from[key]);
  }
}

void make_external(const Graph& nodes, const std::string& name) {
  const Record record = nodes.node(name);
  // A node already external keeps its record and edges untouched.
  if (record.op() == "external") return;
  record.set("op", "external");
  keep_only_keys(record, {"op", "datatype", "output_shape", "quant_scale", "zero_point", "quant_axis", "format"});
  // Only edges into the node go; its former producers stay in the graph.
  remove_in_edges(nodes, name);
}

void known_values_to_constants(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    // Existing constants keep their records as they are; any other node with np_tensor loses its
    // operand keys and in-edges.
    if (!record.has("np_tensor") || record.op() == "constant") continue;
    record.set("op", "constant");
    keep_only_keys(record, {"op", "datatype", "np_tensor", "output_shape", "quant_scale", "zero_point", "quant_axis",
                            "format"});
    remove_in_edges(nodes, name);
  }
}

std::unordered_set<std::string> reached_from(const Graph& nodes, Names starts) {
  std::unordered_set<std::string> reached;
  while (!starts.empty()) {
    const std::string name = std::move(starts.back());
    starts.pop_back();
    if (!reached.insert(name).second) continue;
    for (std::string& reader : nodes.successors(name)) starts.push_back(std::move(reader));
  }
  return reached;
}

void prune_to_outputs(const Graph& nodes, const py::handle& output_names) {
  std::unordered_set<std::string> reached;
  Names to_explore;
  // Each name goes through str, so a non-text name is looked up by its text form.
  for (const auto& name : output_names) to_explore.push_back(py::str(name).cast<std::string>());
  while (!to_explore.empty()) {
    const std::string name = to_explore.back();
    to_explore.pop_back();
    // Names the graph lacks are ignored; when no output exists, every node is removed.
    if (!nodes.has(name) || !reached.insert(name).second) continue;
    for (const std::string& producer : nodes.predecessors(name)) to_explore.push_back(producer);
  }
  Names removed;
  for (const std::string& name : nodes.nodes()) {
    if (reached.count(name) == 0) removed.push_back(name);
  }
  // Names are gathered first and removed together, so nodes() is not changed while it is iterated.
  remove_nodes(nodes, removed);
}

}  // namespace zk
