// The tensor dependency graph: one node per tensor name, an edge from every
// input of an operator to each of its outputs, trimmed to the requested part
// of the model. Built and trimmed here, then handed to networkx in one go.
#include <map>
#include <unordered_map>
#include <unordered_set>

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
  // Omitted optional inputs (-1) get no edge.
  for (uint32_t index = 0; index < operator_count(); ++index) {
    const Operator op{py::none(), index};
    for (size_t j = 0; j < outputs_length(op); ++j) {
      const size_t to = tensors.add_node(output_name(op, j));
      for (size_t k = 0; k < inputs_length(op); ++k) {
        if (auto from = optional_input_index(op, k)) tensors.add_edge(tensors.add_node(tensor_name(*from)), to, op_name(op));
      }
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
