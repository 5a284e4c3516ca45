/*
 * Makes consumers read one node in place of another by rewriting the names their records hold.
 * rename_operand and still_reads look at every key except "op" and "format", taking a text value,
 * or the text entries of a list, as node names. move_consumers and rewire_operand keep the graph's
 * edges in step with those keys. replace_name edits one list of names in place.
 */
#include "importing/consumers.h"

#include <utility>
#include <vector>

namespace zk {

namespace {

// Keys that hold texts other than node names.
bool names_no_node(const std::string& key) { return key == "op" || key == "format"; }

bool is_name(const py::handle& value, const std::string& name) {
  return py::isinstance<py::str>(value) && value.cast<std::string>() == name;
}

}  // namespace

bool rename_operand(const Record& consumer, const std::string& from, const std::string& to) {
  bool renamed = false;
  std::vector<std::pair<std::string, py::object>> changes;
  // Changes are collected during the walk and applied after it, so the dict is not written while
  // it is iterated.
  for (const auto& item : consumer.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (names_no_node(key)) continue;
    if (is_name(item.second, from)) {
      changes.emplace_back(key, py::str(to));
      continue;
    }
    if (!py::isinstance<py::list>(item.second)) continue;
    // A fresh list is built; entries that do not match go into it as the same objects.
    py::list entries;
    bool listed = false;
    for (const auto& entry : item.second) {
      const bool match = is_name(entry, from);
      entries.append(match ? py::str(to) : py::reinterpret_borrow<py::object>(entry));
      listed = listed || match;
    }
    if (listed) changes.emplace_back(key, entries);
  }
  for (const auto& [key, value] : changes) consumer.set(key.c_str(), value);
  // True when any key changed, whether a plain name or an entry of a list.
  return !changes.empty();
}

void move_consumers(const Graph& nodes, const std::string& from, const std::string& to) {
  for (const std::string& consumer : nodes.successors(from)) {
    rename_operand(nodes.node(consumer), from, to);
    // Every key naming `from` has just been renamed, so the edge from `from` can go entirely.
    nodes.remove_edge(from, consumer);
    nodes.add_edge(to, consumer);
  }
}

bool still_reads(const Record& consumer, const std::string& name) {
  for (const auto& item : consumer.dict()) {
    if (names_no_node(py::str(item.first).cast<std::string>())) continue;
    if (is_name(item.second, name)) return true;
    if (!py::isinstance<py::list>(item.second)) continue;
    for (const auto& entry : item.second) {
      if (is_name(entry, name)) return true;
    }
  }
  return false;
}

void rewire_operand(const Graph& nodes, const std::string& consumer, const char* key, const std::string& replaced,
                    const std::string& producer) {
  const Record record = nodes.node(consumer);
  // Only `key` changes; other keys of the record keep what they name.
  record.set(key, producer);
  // The replaced node may feed this one under another key still.
  if (nodes.has_edge(replaced, consumer) && !still_reads(record, replaced)) nodes.remove_edge(replaced, consumer);
  nodes.add_edge(producer, consumer);
}

bool replace_name(const py::list& names, const std::string& from, const std::string& to) {
  for (size_t i = 0; i < names.size(); ++i) {
    // Non-text entries are skipped, and only the first match changes: ["a", "a"] with from "a" and
    // to "b" becomes ["b", "a"].
    if (!py::isinstance<py::str>(names[i]) || names[i].cast<std::string>() != from) continue;
    names[i] = py::str(to);
    return true;
  }
  return false;
}

}  // namespace zk
