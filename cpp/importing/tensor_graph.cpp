/*
 * Builds a tensor dependency graph from operator listings, trims it to the requested outputs and
 * inputs, and writes what is kept into a Graph in bulk. Node ids index the parallel names_ and
 * predecessors_ vectors and are found through ids_, while edge_ids_ keeps each (from, to) pair in
 * edges_ once. Removal only adds ids to removed_, so ids stay stable and every query and walk
 * filters through kept(). trim reads fed_ and the edges as they stand, so linking and marking come
 * before it.
 */
#include "importing/tensor_graph.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/graph_bulk.h"
#include "core/say.h"
#include "importing/subgraph_names.h"

namespace zk {
namespace {

constexpr const char* kMissingOutputs =
    "WARNING: Provided output names do not exist in the graph, unable to trim outputs.";
constexpr const char* kMissingInputs =
    "WARNING: Provided input names do not exist in the graph, unable to trim inputs.";

// Every input of an operator is linked to each of its outputs, so the edges
// grow with the product of the two; a file must not make that endless.
constexpr size_t kMaxLinks = size_t{1} << 24;

// A name listed twice is linked once: the first listing keeps its place.
Names first_listings(Names names) {
  std::unordered_set<std::string> seen;
  names.erase(std::remove_if(names.begin(), names.end(), [&](const std::string& n) { return !seen.insert(n).second; }),
              names.end());
  return names;
}

}  // namespace

size_t TensorGraph::add_node(const std::string& name) {
  const auto [found, added] = ids_.emplace(name, names_.size());
  if (added) {
    names_.push_back(name);
    predecessors_.emplace_back();
  }
  return found->second;
}

void TensorGraph::link(const Names& inputs, const Names& outputs, const std::string& op, const std::string& where) {
  const Names from = first_listings(inputs);
  const Names to = first_listings(outputs);
  // Dividing instead of multiplying keeps from.size() * to.size() from overflowing, and links_
  // never passes kMaxLinks, so the subtraction cannot wrap. E.g. with 216 links left and 10
  // outputs, 21 inputs fit and 22 are refused.
  if (!to.empty() && from.size() > (kMaxLinks - links_) / to.size()) {
    raise_value_error("The operators link more than " + std::to_string(kMaxLinks) +
                      " pairs of input and output tensors (at operator " + where + ")");
  }
  links_ += to.size() * from.size();
  for (const std::string& output : to) {
    const size_t node = add_node(output);
    for (const std::string& input : from) add_edge(add_node(input), node, op);
  }
}

void TensorGraph::add_edge(size_t from, size_t to, const std::string& op) {
  const auto [found, added] = edge_ids_.emplace(std::make_pair(from, to), edges_.size());
  if (added) {
    edges_.push_back({from, to, op});
    predecessors_[to].push_back(from);
  } else {
    edges_[found->second].op = op;
  }
}

bool TensorGraph::has(const py::handle& name) const {
  if (!py::isinstance<py::str>(name)) return false;
  const auto found = ids_.find(name.cast<std::string>());
  return found != ids_.end() && kept(found->second);
}

bool TensorGraph::lacks_any(const py::handle& names, const importing::InputsPastOutputs& past) const {
  for (const auto& name : names) {
    if (!has(name) && !(py::isinstance<py::str>(name) && past.count(name.cast<std::string>()))) return true;
  }
  return false;
}

bool TensorGraph::has_all(const py::handle& names) const {
  for (const auto& name : names) {
    if (!has(name)) return false;
  }
  return true;
}

void TensorGraph::say_missing(const char* side, const py::handle& names,
                              const importing::InputsPastOutputs& past) const {
  importing::say_missing_names(side, names, [this](const py::handle& name) { return has(name); }, past);
}

std::vector<bool> TensorGraph::walked(std::vector<size_t> stack, const std::vector<std::vector<size_t>>& next,
                                      bool removed_too) const {
  std::vector<bool> marked(names_.size(), false);
  while (!stack.empty()) {
    const size_t node = stack.back();
    stack.pop_back();
    // Marking on pop rather than on push walks a node pushed twice only once; removed nodes, start
    // nodes included, are passed over unless removed_too is set.
    if (marked[node] || (!removed_too && !kept(node))) continue;
    marked[node] = true;
    for (size_t to : next[node]) stack.push_back(to);
  }
  return marked;
}

std::vector<bool> TensorGraph::reaching(const py::handle& targets) const {
  std::vector<size_t> starts;
  // id() uses ids_.at, which throws for an unknown name; trim reaches this only after has_all has
  // found every target.
  for (const auto& name : targets) starts.push_back(id(name));
  return walked(std::move(starts), predecessors_);
}

void TensorGraph::keep_only(const std::vector<bool>& keep) {
  for (size_t i = 0; i < names_.size(); ++i) {
    if (!keep[i]) removed_.insert(i);
  }
}

TensorGraph::Trimmed TensorGraph::trim(const py::handle& trim_output_names, const py::handle& trim_input_names,
                                       py::list& output_names, py::list& input_names) {
  const py::list outputs = importing::requested_side(trim_output_names, "trim_output_names");
  const py::list inputs = importing::requested_side(trim_input_names, "trim_input_names");
  Trimmed trimmed;
  // The output cut runs first, so the input check sees only what it kept and past_outputs gets the
  // requested outputs.
  if (py::len(outputs) > 0) {
    if (!has_all(outputs)) {
      say(kMissingOutputs);
      say_missing("output", outputs);
    } else {
      output_names = outputs;
      keep_only(reaching(output_names));
      trimmed.outputs_cut = true;
    }
  }
  if (py::len(inputs) > 0) {
    if (!has_all(inputs)) {
      trimmed.inputs_past_outputs = past_outputs(inputs, output_names);
      // Tensors the output cut left out are no missing names: their own line says why.
      if (lacks_any(inputs, trimmed.inputs_past_outputs)) say(kMissingInputs);
      say_missing("input", inputs, trimmed.inputs_past_outputs);
    } else {
      // The cut is applied before input_names is replaced, so a refusal from kept_by_cut leaves
      // input_names as it was.
      keep_only(kept_by_cut(inputs, output_names));
      input_names = inputs;
      trimmed.inputs_cut = true;
    }
  }
  return trimmed;
}

importing::InputsPastOutputs TensorGraph::past_outputs(const py::handle& inputs, const py::handle& outputs) const {
  importing::InputsPastOutputs past;
  for (const auto& name : inputs) {
    const auto found = ids_.find(name.cast<std::string>());
    // Only an input the output cut removed can lie past the outputs; unknown and kept names are
    // skipped.
    if (found == ids_.end() || kept(found->second)) continue;
    // Back from the input over the whole graph, the output cut's removals too.
    const std::vector<bool> before = walked({found->second}, predecessors_, true);
    std::string output;
    // The first requested output, in request order, that lies upstream of the input is named, or
    // "" when none does.
    for (const auto& requested : outputs) {
      const auto at = ids_.find(requested.cast<std::string>());
      if (at != ids_.end() && before[at->second]) {
        output = requested.cast<std::string>();
        break;
      }
    }
    past.emplace(found->first, output);
  }
  return past;
}

std::vector<bool> TensorGraph::fed_values() const {
  std::vector<std::vector<size_t>> successors(names_.size());
  // Successors are rebuilt from edges_ because only predecessors are stored; removed nodes stop
  // the walk.
  for (const auto& edge : edges_) successors[edge.from].push_back(edge.to);
  return walked(std::vector<size_t>(fed_.begin(), fed_.end()), successors);
}

// Walks back from the outputs, through no requested input: what it meets before
// the cut is kept when it holds stored data alone, and refused otherwise.
std::vector<bool> TensorGraph::kept_by_cut(const py::handle& inputs, const py::handle& outputs) const {
  const std::vector<bool> before = reaching(inputs);
  std::vector<bool> requested(names_.size(), false);
  for (const auto& name : inputs) requested[id(name)] = true;
  std::vector<bool> keep(names_.size());
  // Every kept node upstream of a requested input is dropped except the inputs themselves, unless
  // the walk below needs it.
  for (size_t i = 0; i < keep.size(); ++i) keep[i] = !before[i] || requested[i];
  const std::vector<bool> fed = fed_values();
  std::vector<bool> needed(names_.size(), false);
  std::vector<std::pair<size_t, std::optional<size_t>>> stack;
  for (const auto& name : outputs) {
    if (has(name)) stack.emplace_back(id(name), std::nullopt);
  }
  while (!stack.empty()) {
    const auto [node, reader] = stack.back();
    stack.pop_back();
    if (needed[node]) continue;
    needed[node] = true;
    // A requested input ends the walk, since what lies behind it is supplied through the cut.
    if (requested[node]) continue;
    // Reaching a node before the cut here means the outputs need it by a path that avoids the
    // inputs. Stored data is kept, e.g. a constant read both before input i and after it. A node
    // that fed data reaches cannot be kept, so the cut is refused.
    if (before[node]) {
      if (fed[node]) refuse_cut(inputs, node, reader);
      keep[node] = true;
    }
    for (size_t from : predecessors_[node]) {
      // The node just popped is recorded as the reader, so a refusal can name the edge between
      // them.
      if (kept(from)) stack.emplace_back(from, node);
    }
  }
  return keep;
}

void TensorGraph::refuse_cut(const py::handle& inputs, size_t tensor, const std::optional<size_t>& reader) const {
  std::optional<importing::CutReader> read_by;
  // The (tensor, reader) edge exists, since tensor was pushed from reader's predecessors.
  if (reader) read_by = importing::CutReader{edges_[edge_ids_.at({tensor, *reader})].op, names_[*reader]};
  importing::refuse_cut("subgraph_names", inputs, names_[tensor], read_by);
}

void TensorGraph::write(const Graph& graph) const {
  Names nodes;
  for (size_t i = 0; i < names_.size(); ++i) {
    if (kept(i)) nodes.push_back(names_[i]);
  }
  std::vector<Edge> edges;
  for (const auto& edge : edges_) {
    if (kept(edge.from) && kept(edge.to)) {
      py::dict attributes;
      attributes["op"] = edge.op;
      edges.push_back({names_[edge.from], names_[edge.to], attributes});
    }
  }
  add_nodes(graph, nodes);
  add_edges(graph, edges);
}

}  // namespace zk
