// Adjacent transposes that cancel are removed, and a model input read only
// through one permutation takes the permuted shape itself.
#include <map>

#include "core/graph_bulk.h"
#include "importing/consumers.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// Two transposes in a row, p then q, cancel when p[q[j]] == j for every j.
bool cancels(const Shape& first, const Shape& second) {
  if (first.size() != second.size()) return false;
  for (size_t j = 0; j < second.size(); ++j) {
    const auto at = static_cast<size_t>(second[j]);
    if (second[j] < 0 || at >= first.size() || first[at] != static_cast<int64_t>(j)) return false;
  }
  return true;
}

bool is_transpose(const Graph& nodes, const std::string& name) {
  return nodes.has(name) && nodes.node(name).op() == "transpose";
}

class Folding {
 public:
  Folding(Graph nodes, const py::list& input_names, const py::list& output_names)
      : nodes_(std::move(nodes)), inputs_(input_names), outputs_(output_names) {}

  void cancel_pairs() {
    bool removed = true;
    // Removing a pair keeps the order of the rest topological; a pair it makes
    // adjacent upstream is found by the next walk.
    while (removed) {
      removed = false;
      for (const std::string& name : nodes_.topological_order()) {
        if (is_transpose(nodes_, name)) removed = cancel_after(name) || removed;
      }
    }
  }

  void fold_into_inputs() {
    Names folded;
    for (const std::string& name : nodes_.nodes()) {
      const Record input = nodes_.node(name);
      if (input.op() != "external") continue;
      const Names readers = nodes_.successors(name);
      if (readers.empty() || !all_read_through_one_permutation(readers, input.output_shape().size())) continue;
      const Shape axes = nodes_.node(readers.front()).ints("axes"), shape = input.output_shape();
      Shape permuted;
      for (const int64_t axis : axes) permuted.push_back(shape[static_cast<size_t>(axis)]);
      input.set("output_shape", permuted);
      for (const std::string& transpose : readers) {
        move_consumers(nodes_, transpose, name);
        folded.push_back(transpose);
      }
    }
    remove_nodes(nodes_, folded);
  }

  void rename_producers() {
    for (const auto& [from, to] : renames_) {
      if (!nodes_.has(from)) continue;
      nodes_.relabel(from, to);
      for (const std::string& consumer : nodes_.successors(to)) rename_operand(nodes_.node(consumer), from, to);
      replace_name(inputs_, from, to);
    }
  }

 private:
  bool is_output(const std::string& name) const { return outputs_.contains(py::str(name)); }

  // Removes every transpose after `first` that cancels it; true when one went.
  bool cancel_after(const std::string& first) {
    if (!nodes_.has(first)) return false;
    const Record record = nodes_.node(first);
    const std::string producer = record.text("input");
    const Shape axes = record.ints("axes");
    bool removed = false;
    for (const std::string& second : nodes_.successors(first)) {
      if (!is_transpose(nodes_, second) || !cancels(axes, nodes_.node(second).ints("axes"))) continue;
      removed = true;
      if (is_output(second)) {
        hand_output(producer, second);
      } else {
        move_consumers(nodes_, second, producer);
      }
      nodes_.remove_node(second);
      // A transpose that is a model output stays for that output.
      if (nodes_.out_degree(first) == 0 && !is_output(first)) nodes_.remove_node(first);
    }
    return removed;
  }

  // The producer yields the output's data: it takes the output's name when it
  // feeds nothing else, else the output list names it.
  void hand_output(const std::string& producer, const std::string& output) {
    if (nodes_.out_degree(producer) == 1 && !is_output(producer) && renames_.count(producer) == 0) {
      renames_.emplace(producer, output);
      for (const std::string& consumer : nodes_.successors(output)) nodes_.add_edge(producer, consumer);
      return;
    }
    move_consumers(nodes_, output, producer);
    replace_name(outputs_, output, producer);
  }

  bool all_read_through_one_permutation(const Names& readers, size_t rank) const {
    const Record first = nodes_.node(readers.front());
    if (first.op() != "transpose" || first.ints("axes").size() != rank) return false;
    for (const std::string& reader : readers) {
      const Record record = nodes_.node(reader);
      // Folding removes the transpose, so one that is a model output stays.
      if (record.op() != "transpose" || record.ints("axes") != first.ints("axes") || is_output(reader)) return false;
    }
    return true;
  }

  const Graph nodes_;
  const py::list& inputs_;
  const py::list& outputs_;
  std::map<std::string, std::string> renames_;
};

}  // namespace

void ONNXImporter::clean_transpose() {
  Folding folding(graph(), input_names, output_names);
  folding.cancel_pairs();
  folding.fold_into_inputs();
  folding.rename_producers();
}

}  // namespace zk::onnx_reader
