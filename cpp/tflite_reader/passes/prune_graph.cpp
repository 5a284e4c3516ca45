// Removes every node from which no model output can be reached.
#include <unordered_set>

#include "core/graph_bulk.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void TFLiteImporter::prune_graph() {
  const Graph nodes = graph();
  std::unordered_set<std::string> reached;
  Names to_explore;
  for (const auto& name : output_names) to_explore.push_back(py::str(name).cast<std::string>());
  while (!to_explore.empty()) {
    const std::string name = to_explore.back();
    to_explore.pop_back();
    if (!nodes.has(name) || !reached.insert(name).second) continue;
    for (const std::string& producer : nodes.predecessors(name)) to_explore.push_back(producer);
  }
  Names removed;
  for (const std::string& name : nodes.nodes()) {
    if (reached.count(name) == 0) removed.push_back(name);
  }
  remove_nodes(nodes, removed);
}

}  // namespace zk::tflite_reader
