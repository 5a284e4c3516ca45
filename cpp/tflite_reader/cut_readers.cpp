// A cut input is fed: every operator that reads it must read what is fed. One
// that takes its values while converting (a RESHAPE's shape, a size, a float16
// constant it folds) would read the model's stored values instead.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/escape.h"
#include "importing/graph_edits.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/tensor_makers.h"

namespace zk::tflite_reader {
namespace {

bool model_input(const TFLiteImporter& importer, int32_t index) {
  const auto* inputs = importer.subgraph().inputs();
  return inputs != nullptr && std::find(inputs->begin(), inputs->end(), index) != inputs->end();
}

// Operators that read only a tensor's shape, none of its values.
bool reads_only_shape(const std::string& op_name) { return op_name == "SHAPE" || op_name == "RANK"; }

bool reads(const TFLiteImporter& importer, const Operator& op, int32_t index) {
  for (size_t k = 0; k < importer.inputs_length(op); ++k) {
    if (importer.optional_input_index(op, k) == index) return true;
  }
  return false;
}

// An operator imported whose outputs all lie apart from the fed node; one a
// cut replaced by its outputs reads nothing.
bool reads_apart(const TFLiteImporter& importer, const Operator& op, const std::unordered_set<std::string>& fed) {
  if (reads_only_shape(importer.op_name(op))) return false;
  bool imported = false;
  for (size_t j = 0; j < importer.outputs_length(op); ++j) {
    const int32_t output = importer.output_index(op, j);
    if (importer.input_names.contains(py::str(importer.tensor_name(output)))) return false;
    if (!importer.is_mapped(output)) continue;
    if (fed.count(importer.node_of(output)) != 0) return false;
    imported = true;
  }
  return imported;
}

// The requested inputs a cut made (no model input of the model), as fed nodes.
template <typename Each>
void each_cut_input(const TFLiteImporter& importer, const Each& each) {
  const Graph nodes = importer.graph();
  for (const auto& listed : importer.input_names) {
    const auto index = importer.tensor_named(listed.cast<std::string>());
    if (!index || model_input(importer, *index) || !importer.is_mapped(*index)) continue;
    const std::string node = importer.node_of(*index);
    if (nodes.has(node) && nodes.node(node).op() == "external") each(*index, node);
  }
}

// Whether the whole model knows the tensor when converting: no path back
// reaches a model input's values (a SHAPE or RANK reads only its shape).
bool known_in_the_model(const TFLiteImporter& importer, const std::unordered_map<int32_t, uint32_t>& made,
                        int32_t index) {
  std::vector<int32_t> open{index};
  std::unordered_set<int32_t> seen;
  while (!open.empty()) {
    const int32_t tensor = open.back();
    open.pop_back();
    if (!seen.insert(tensor).second) continue;
    if (model_input(importer, tensor)) return false;
    const auto maker = made.find(tensor);
    if (maker == made.end()) continue;
    const Operator op{py::none(), maker->second};
    if (reads_only_shape(importer.op_name(op))) continue;
    for (size_t k = 0; k < importer.inputs_length(op); ++k) {
      if (const auto input = importer.optional_input_index(op, k)) open.push_back(*input);
    }
  }
  return true;
}

// Whether the operator reads a tensor whose node is among `fed` and that the
// whole model knows when converting: the cut took a value the reader needs then.
bool reads_known_from(const TFLiteImporter& importer, const Operator& op, const std::unordered_set<std::string>& fed,
                      const std::unordered_map<int32_t, uint32_t>& made) {
  for (size_t k = 0; k < importer.inputs_length(op); ++k) {
    const auto index = importer.optional_input_index(op, k);
    if (index && importer.is_mapped(*index) && fed.count(importer.node_of(*index)) != 0 &&
        known_in_the_model(importer, made, *index)) {
      return true;
    }
  }
  return false;
}

std::string first_line(const std::string& text) { return text.substr(0, text.find('\n')); }

}  // namespace

void TFLiteImporter::refuse_failed_cut_reader(const Operator& op, const py::error_already_set& error) const {
  if (!error.matches(PyExc_ValueError)) return;
  const Graph nodes = graph();
  const auto made = tensor_makers(*this);
  each_cut_input(*this, [&](int32_t, const std::string& node) {
    if (!reads_known_from(*this, op, reached_from(nodes, {node}), made)) return;
    raise_value_error("subgraph_names cannot cut the model at the requested input " + kept_short(shown_name(node)) +
                      ": the " + op_name(op) + " that gives tensor " + kept_short(shown_name(output_name(op))) +
                      " does not convert with it fed as a model input (" +
                      first_line(py::str(error.value()).cast<std::string>()) + ")");
  });
}

void TFLiteImporter::refuse_unread_cut_inputs() const {
  const Graph nodes = graph();
  each_cut_input(*this, [&](int32_t index, const std::string& node) {
    const auto fed = reached_from(nodes, {node});
    for (uint32_t position = 0; position < operator_count(); ++position) {
      const Operator op{py::none(), position};
      if (!reads(*this, op, index) || !reads_apart(*this, op, fed)) continue;
      raise_value_error("subgraph_names cannot cut the model at the requested input " +
                        kept_short(shown_name(node)) + ": the " + op_name(op) + " that gives tensor " +
                        kept_short(shown_name(output_name(op))) +
                        " takes its values while converting (a shape, a size, a constant it folds), so they must be "
                        "known then: cut elsewhere");
    }
  });
}

void TFLiteImporter::refuse_filter_from_cut(const std::string& conv, const std::string& filter) const {
  const Graph nodes = graph();
  each_cut_input(*this, [&](int32_t, const std::string& node) {
    if (reached_from(nodes, {node}).count(filter) == 0) return;
    raise_value_error("subgraph_names cannot cut the model at the requested input " + kept_short(shown_name(node)) +
                      ": the filter of node " + kept_short(shown_name(conv)) + " is computed from it (tensor " +
                      kept_short(shown_name(filter)) +
                      "), and a convolution's filter is stored data or fed as it is: cut at tensor " +
                      kept_short(shown_name(filter)));
  });
}

}  // namespace zk::tflite_reader
