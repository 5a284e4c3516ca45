// The tensor dependency graph of the first subgraph, trimmed to the requested
// part of the model.
#include "importing/tensor_graph.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// Output names in the operator's own order; they become the targets of the edges that link adds
// below.
Names output_tensors(const TFLiteImporter& importer, const Operator& op) {
  Names names;
  for (size_t j = 0; j < importer.outputs_length(op); ++j) names.push_back(importer.output_name(op, j));
  return names;
}

// Omitted optional inputs (-1) get no edge.
Names input_tensors(const TFLiteImporter& importer, const Operator& op) {
  Names names;
  for (size_t k = 0; k < importer.inputs_length(op); ++k) {
    if (const auto index = importer.optional_input_index(op, k)) names.push_back(importer.tensor_name(*index));
  }
  return names;
}

}  // namespace

void TFLiteImporter::generate_import_graph() {
  TensorGraph tensors;
  const auto* inputs = subgraph_->inputs();
  // The inputs && test makes a subgraph with no input list yield no inputs rather than dereference
  // null.
  for (size_t i = 0; inputs && i < inputs->size(); ++i) {
    tensors.mark_fed(tensor_name(inputs->Get(i)));
    input_names.append(py::str(tensor_name(inputs->Get(i))));
  }
  const auto* outputs = subgraph_->outputs();
  for (size_t i = 0; outputs && i < outputs->size(); ++i) output_names.append(py::str(tensor_name(outputs->Get(i))));
  // Every tensor gets a node, so one that no operator reads or writes is still in the graph before
  // trimming.
  for (size_t i = 0; i < tensor_count(); ++i) tensors.add_node(tensor_name(static_cast<int32_t>(i)));
  for (uint32_t index = 0; index < operator_count(); ++index) {
    // Only the index is filled in; this pass reads names and counts, never the operator's Python
    // object.
    const Operator op{py::none(), index};
    tensors.link(input_tensors(*this, op), output_tensors(*this, op), op_name(op), std::to_string(index));
  }
  tensors.trim(trim_output_names, trim_input_names, output_names, input_names);
  // The trimmed graph is written into import_nxgraph, which import_operations reads to skip
  // operators that have no output left in it.
  tensors.write(Graph(import_nxgraph));
}

}  // namespace zk::tflite_reader
