// The tensor dependency graph: one node per tensor name, an edge from every
// input of an operator to each of its outputs, trimmed to the requested part
// of the model. Built and trimmed here, then handed to networkx in one go.
#include <algorithm>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "core/errors.h"
#include "core/graph_bulk.h"
#include "core/say.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

class TensorGraph {
 public:
  size_t add_node(const std::string& name) {
    const auto [found, added] = ids_.emplace(name, names_.size());
    if (added) {
      names_.push_back(name);
      predecessors_.emplace_back();
    }
    return found->second;
  }

  // A pair written again keeps its place and takes the later operator name.
  void add_edge(size_t from, size_t to, const std::string& op) {
    const auto [found, added] = edge_ids_.emplace(std::make_pair(from, to), edges_.size());
    if (added) {
      edges_.push_back({from, to, op});
      predecessors_[to].push_back(from);
    } else {
      edges_[found->second].op = op;
    }
  }

  // A kept node of that name.
  bool has(const py::handle& name) const {
    if (!py::isinstance<py::str>(name)) return false;
    const auto found = ids_.find(name.cast<std::string>());
    return found != ids_.end() && kept(found->second);
  }
  size_t id(const py::handle& name) const { return ids_.at(name.cast<std::string>()); }
  bool has_all(const py::handle& names) const {
    for (const auto& name : names) {
      if (!has(name)) return false;
    }
    return true;
  }

  // Marks every kept node that reaches one of `targets` (the targets included).
  std::vector<bool> reaching(const py::handle& targets) const {
    std::vector<bool> marked(names_.size(), false);
    std::vector<size_t> stack;
    for (const auto& name : targets) stack.push_back(id(name));
    while (!stack.empty()) {
      const size_t node = stack.back();
      stack.pop_back();
      if (marked[node] || !kept(node)) continue;
      marked[node] = true;
      for (size_t from : predecessors_[node]) stack.push_back(from);
    }
    return marked;
  }

  void keep_only(const std::vector<bool>& keep) {
    for (size_t i = 0; i < names_.size(); ++i) {
      if (!keep[i]) removed_.insert(i);
    }
  }
  bool kept(size_t node) const { return removed_.count(node) == 0; }
  const Names& names() const { return names_; }

  void write(const Graph& graph) const {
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

 private:
  struct OpEdge {
    size_t from, to;
    std::string op;
  };
  Names names_;
  std::unordered_map<std::string, size_t> ids_;
  std::vector<std::vector<size_t>> predecessors_;
  std::vector<OpEdge> edges_;
  std::map<std::pair<size_t, size_t>, size_t> edge_ids_;
  std::unordered_set<size_t> removed_;
};

// Every input of an operator is linked to each of its outputs, so the edges
// grow with the product of the two; a file must not make that endless.
constexpr size_t kMaxLinks = size_t{1} << 24;

// A tensor listed twice is linked once: the first listing keeps its place.
std::vector<int32_t> first_listings(std::vector<int32_t> indices) {
  std::unordered_set<int32_t> seen;
  indices.erase(std::remove_if(indices.begin(), indices.end(), [&](int32_t i) { return !seen.insert(i).second; }),
                indices.end());
  return indices;
}

std::vector<int32_t> distinct_outputs(const TFLiteImporter& importer, const Operator& op) {
  std::vector<int32_t> indices;
  for (size_t j = 0; j < importer.outputs_length(op); ++j) indices.push_back(importer.output_index(op, j));
  return first_listings(std::move(indices));
}

// Omitted optional inputs (-1) get no edge.
std::vector<int32_t> distinct_inputs(const TFLiteImporter& importer, const Operator& op) {
  std::vector<int32_t> indices;
  for (size_t k = 0; k < importer.inputs_length(op); ++k) {
    if (const auto index = importer.optional_input_index(op, k)) indices.push_back(*index);
  }
  return first_listings(std::move(indices));
}

}  // namespace

void TFLiteImporter::generate_import_graph() {
  TensorGraph tensors;
  const auto* inputs = subgraph_->inputs();
  for (size_t i = 0; inputs && i < inputs->size(); ++i) {
    tensors.add_node(tensor_name(inputs->Get(i)));
    input_names.append(py::str(tensor_name(inputs->Get(i))));
  }
  const auto* outputs = subgraph_->outputs();
  for (size_t i = 0; outputs && i < outputs->size(); ++i) output_names.append(py::str(tensor_name(outputs->Get(i))));
  for (size_t i = 0; i < tensor_count(); ++i) tensors.add_node(tensor_name(static_cast<int32_t>(i)));
  size_t links = 0;
  for (uint32_t index = 0; index < operator_count(); ++index) {
    const Operator op{py::none(), index};
    const std::vector<int32_t> to = distinct_outputs(*this, op);
    const std::vector<int32_t> from = distinct_inputs(*this, op);
    if (!to.empty() && from.size() > (kMaxLinks - links) / to.size()) {
      raise_value_error("The operators link more than " + std::to_string(kMaxLinks) +
                        " pairs of input and output tensors (at operator " + std::to_string(index) + ")");
    }
    links += to.size() * from.size();
    for (const int32_t output : to) {
      const size_t node = tensors.add_node(tensor_name(output));
      for (const int32_t input : from) tensors.add_edge(tensors.add_node(tensor_name(input)), node, op_name(op));
    }
  }

  if (py::len(trim_output_names) > 0) {
    if (!tensors.has_all(trim_output_names)) {
      say(messages::missing_outputs);
    } else {
      output_names = copy_list(trim_output_names);
      tensors.keep_only(tensors.reaching(output_names));
    }
  }
  if (py::len(trim_input_names) > 0) {
    if (!tensors.has_all(trim_input_names)) {
      say(messages::missing_inputs);
    } else {
      input_names = copy_list(trim_input_names);
      std::vector<bool> keep = tensors.reaching(input_names);
      for (size_t i = 0; i < keep.size(); ++i) keep[i] = !keep[i];
      for (const auto& name : input_names) keep[tensors.id(name)] = true;
      tensors.keep_only(keep);
    }
  }
  tensors.write(Graph(import_nxgraph));
}

}  // namespace zk::tflite_reader
