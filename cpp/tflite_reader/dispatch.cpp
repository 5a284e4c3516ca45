// The operator walk: every operator that still has an output in the trimmed
// tensor graph goes to its handler, found by its BuiltinOperator name among
// the registered handler names only.
#include "core/place_notes.h"
#include "importing/subgraph_names.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/space_readers.h"

namespace zk::tflite_reader {
namespace {

// Requested inputs the operator produces become model inputs in its place. The
// input list holds them once the tensor graph is cut there; a side left whole
// (a name the model lacks) cuts nowhere.
bool cut_at_requested_inputs(const TFLiteImporter& importer, const Operator& op, const Graph& tensors) {
  Names outputs;
  for (size_t j = 0; j < importer.outputs_length(op); ++j) outputs.push_back(importer.output_name(op, j));
  const auto cut = importing::outputs_cut(outputs, importer.input_names, tensors, importer.graph());
  for (const size_t j : cut) importer.add_external(importer.output_index(op, j));
  return !cut.empty();
}

bool has_output_in(const TFLiteImporter& importer, const Operator& op, const Graph& tensors) {
  for (size_t j = 0; j < importer.outputs_length(op); ++j) {
    if (tensors.has(importer.output_name(op, j))) return true;
  }
  return false;
}

// The nodes of the operator's outputs that the import has mapped.
Names output_nodes(const TFLiteImporter& importer, const Operator& op) {
  Names names;
  for (size_t j = 0; j < importer.outputs_length(op); ++j) {
    const int32_t index = importer.output_index(op, j);
    if (importer.is_mapped(index)) names.push_back(importer.node_of(index));
  }
  return names;
}

// Where a handler's failure arose. A tensor index the handler did not find is
// left to the caller, which names the operator that did not make it.
Place operator_place(const TFLiteImporter& importer, const Operator& op, uint32_t index) {
  const std::string output = importer.outputs_length(op) ? importer.output_name(op, 0) : "";
  const std::string operator_index = "operator " + std::to_string(index);
  return {"at " + operator_index + " (" + importer.op_name(op) + "), output tensor " + output,
          {operator_index, "Operator " + std::to_string(index), output},
          [](const py::handle& error) {
            const py::tuple args = error.attr("args");
            return PyErr_GivenExceptionMatches(error.ptr(), PyExc_KeyError) && py::len(args) == 1 &&
                   py::isinstance<py::int_>(args[0]);
          }};
}

}  // namespace

void TFLiteImporter::import_operations(const py::object& self) {
  const Graph tensors(import_nxgraph);
  for (uint32_t index = 0; index < operator_count(); ++index) {
    const Operator op = operator_at(self, index);
    if (!has_output_in(*this, op, tensors) || cut_at_requested_inputs(*this, op, tensors)) continue;
    const size_t nodes_before = graph().size();
    py::object handler = handler_names().find(self, op_name(op));
    const bool has_handler = !handler.is_none() && !reported_unsupported(op_name(op));
    if (handler.is_none()) handler = py::getattr(self, "import_unknown");
    placed(
        [&] {
          const HeldNodes held = lay_back_inputs(*this, op);
          try {
            handler(op);
          } catch (py::error_already_set& error) {
            refuse_failed_cut_reader(op, error);
            throw;
          }
          restore_in_space(*this, held);
          keep_in_space(*this, op);
        },
        [&] { return operator_place(*this, op, index); });
    note_not_imported(op, has_handler);
    folding_budget_.spend_values(graph(), nodes_before, output_nodes(*this, op));
  }
}

void TFLiteImporter::note_not_imported(const Operator& op, bool has_handler) {
  for (size_t j = 0; j < outputs_length(op); ++j) {
    const int32_t index = output_index(op, j);
    if (!is_mapped(index)) not_imported_.note(tensor_name(index), op_name(op), output_name(op, 0), has_handler);
  }
}

}  // namespace zk::tflite_reader
