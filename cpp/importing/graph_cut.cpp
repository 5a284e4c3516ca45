/*
 * Cuts an imported graph at requested nodes. It collects what lies before them, which nodes model
 * inputs reach, and, walking back from the outputs, which nodes they need. A needed node that lies
 * before the cut and is fed by a model input shows that the outputs bypass the cut, and refuse_cut
 * is called for it. Each requested node then becomes an external input.
 */
#include "importing/graph_cut.h"

#include <optional>
#include <utility>
#include <vector>

#include "importing/graph_edits.h"
#include "importing/subgraph_names.h"

namespace zk::importing {
namespace {

using NameSet = std::unordered_set<std::string>;

NameSet texts(const py::handle& names) {
  NameSet set;
  for (const auto& name : names) set.insert(name.cast<std::string>());
  return set;
}

// Every node met from `starts` along `next`, the starts included.
template <typename Next>
NameSet walked(Names starts, const Next& next) {
  NameSet met;
  while (!starts.empty()) {
    const std::string name = std::move(starts.back());
    starts.pop_back();
    // A node already met is skipped, so shared ancestors and cycles do not repeat the walk.
    if (!met.insert(name).second) continue;
    for (std::string& neighbour : next(name)) starts.push_back(std::move(neighbour));
  }
  return met;
}

// What holds no stored data alone: every node a model input ("external") reaches.
NameSet fed_nodes(const Graph& nodes) {
  Names starts;
  for (const std::string& name : nodes.nodes()) {
    if (nodes.node(name).op() == "external") starts.push_back(name);
  }
  return reached_from(nodes, std::move(starts));
}

}  // namespace

std::unordered_set<std::string> cut_graph_at_inputs(const Graph& nodes, const py::handle& inputs,
                                                    const py::handle& outputs, const char* asker,
                                                    const py::handle& requested_names, const NodeWords& said) {
  const NameSet requested = texts(inputs);
  Names starts(requested.begin(), requested.end());
  NameSet before = walked(starts, [&](const std::string& name) { return nodes.predecessors(name); });
  // Requested nodes are the cut itself, never before it, even when one requested node precedes
  // another.
  for (const std::string& name : requested) before.erase(name);
  const NameSet fed = fed_nodes(nodes);
  // Back from the outputs, stopping at the requested nodes, with the node each was met from.
  NameSet needed;
  std::vector<std::pair<std::string, std::optional<std::string>>> stack;
  for (const auto& name : outputs) {
    // Outputs the graph lacks are skipped.
    if (nodes.has(name)) stack.emplace_back(name.cast<std::string>(), std::nullopt);
  }
  while (!stack.empty()) {
    auto [name, reader] = std::move(stack.back());
    stack.pop_back();
    // A requested node is recorded as needed but not walked past, since its producers lie beyond
    // the cut.
    if (!needed.insert(name).second || requested.count(name)) continue;
    // For input -> a -> requested with a also feeding an output directly, a is needed, before the
    // cut and fed, so it is refused; constants before the cut are not fed and are kept.
    if (before.count(name) && fed.count(name)) {
      std::optional<CutReader> read_by;
      // The reader is the node the walk came from; an output reached first has none.
      if (reader) read_by = CutReader{nodes.node(*reader).op(), said(*reader)};
      refuse_cut(asker, requested_names, said(name), read_by);
    }
    for (std::string& producer : nodes.predecessors(name)) stack.emplace_back(std::move(producer), name);
  }
  // Requested nodes become external only after the whole walk, which cuts off their producers.
  for (const auto& name : inputs) make_external(nodes, name.cast<std::string>());
  return needed;
}

}  // namespace zk::importing
