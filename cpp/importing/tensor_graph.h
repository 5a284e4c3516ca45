// The tensor dependency graph of a reader: one node per tensor name, an edge
// from every input of an operator to each of its outputs, trimmed to the
// requested part of the model. Built and trimmed here, then handed to
// networkx in one go.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/graph.h"
#include "core/python.h"
#include "importing/subgraph_names.h"

namespace zk {

class TensorGraph {
 public:
  size_t add_node(const std::string& name);
  // Links every name of `inputs` to every name of `outputs` (each pair once,
  // in listing order); `where` names the operator when the file asks for too
  // many links.
  void link(const Names& inputs, const Names& outputs, const std::string& op, const std::string& where);

  // A tensor the model is fed at run time (a model input). Every other tensor
  // that no operator writes holds stored data.
  void mark_fed(const std::string& name) { fed_.insert(add_node(name)); }

  // A kept node of that name.
  bool has(const py::handle& name) const;
  bool has_all(const py::handle& names) const;
  // Whether one of `names` is no tensor at all, those of `past` apart.
  bool lacks_any(const py::handle& names, const importing::InputsPastOutputs& past) const;
  // The line naming those of `names` that are not kept nodes, those of `past` apart.
  void say_missing(const char* side, const py::handle& names, const importing::InputsPastOutputs& past = {}) const;

  // Keeps only the requested outputs and what reaches them, then removes what
  // reaches a requested input but for the stored data that the part after the
  // cut reads too (one copy of equal constants serves both parts); each side
  // prints its warning and stays uncut when one of its names is not a tensor. A
  // completed cut replaces the name list by the requested names, each once. A
  // tensor before the cut that the outputs need by another way than through
  // the requested inputs is refused with ValueError naming it.
  // Returns what the cut did that later steps say.
  struct Trimmed {
    bool outputs_cut = false;
    bool inputs_cut = false;
    importing::InputsPastOutputs inputs_past_outputs;
  };
  Trimmed trim(const py::handle& trim_output_names, const py::handle& trim_input_names, py::list& output_names,
               py::list& input_names);

  void write(const Graph& graph) const;

 private:
  struct OpEdge {
    size_t from, to;
    std::string op;
  };
  size_t id(const py::handle& name) const { return ids_.at(name.cast<std::string>()); }
  // A pair written again keeps its place and takes the later operator name.
  void add_edge(size_t from, size_t to, const std::string& op);
  // Marks every kept node met from `stack` along `next` (each node's neighbours);
  // with `removed_too`, every node.
  std::vector<bool> walked(std::vector<size_t> stack, const std::vector<std::vector<size_t>>& next,
                           bool removed_too = false) const;
  // Marks every kept node that reaches one of `targets` (the targets included).
  std::vector<bool> reaching(const py::handle& targets) const;
  void keep_only(const std::vector<bool>& keep);
  // The requested `inputs` that are tensors the output cut at `outputs` left out.
  importing::InputsPastOutputs past_outputs(const py::handle& inputs, const py::handle& outputs) const;
  // The nodes the input cut at `inputs` keeps for `outputs` (see trim).
  std::vector<bool> kept_by_cut(const py::handle& inputs, const py::handle& outputs) const;
  // Marks every kept node that a fed tensor reaches: what holds no stored data alone.
  std::vector<bool> fed_values() const;
  [[noreturn]] void refuse_cut(const py::handle& inputs, size_t tensor, const std::optional<size_t>& reader) const;
  bool kept(size_t node) const { return removed_.count(node) == 0; }

  Names names_;
  std::unordered_map<std::string, size_t> ids_;
  std::vector<std::vector<size_t>> predecessors_;
  std::vector<OpEdge> edges_;
  std::map<std::pair<size_t, size_t>, size_t> edge_ids_;
  std::unordered_set<size_t> removed_;
  std::unordered_set<size_t> fed_;
  size_t links_ = 0;
};

}  // namespace zk
