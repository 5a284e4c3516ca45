// Rewrites shared by the passes that turn a node into a source node.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>

#include "core/graph.h"

namespace zk::tflite_reader {

// Deletes every key of the record that is not listed.
inline void keep_only_keys(const Record& record, std::initializer_list<const char*> keys) {
  Names dropped;
  for (const auto& item : record.dict()) {
    const std::string key = py::str(item.first).cast<std::string>();
    if (std::none_of(keys.begin(), keys.end(), [&](const char* kept) { return key == kept; })) dropped.push_back(key);
  }
  for (const std::string& key : dropped) record.erase(key.c_str());
}

inline void remove_in_edges(const Graph& nodes, const std::string& name) {
  for (const std::string& producer : nodes.predecessors(name)) nodes.remove_edge(producer, name);
}

}  // namespace zk::tflite_reader
