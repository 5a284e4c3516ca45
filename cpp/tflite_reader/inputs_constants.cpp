// Model inputs become "external" nodes and tensors with stored data, or with no
// entries to store, "constant" nodes, before any operator is imported.
#include <algorithm>
#include <unordered_set>

#include "core/array.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

bool in_tensor_graph(const py::object& import_nxgraph, const std::string& name) { return Graph(import_nxgraph).has(name); }

std::unordered_set<int32_t> made_by_operators(const TFLiteImporter& importer) {
  std::unordered_set<int32_t> made;
  for (uint32_t index = 0; index < importer.operator_count(); ++index) {
    const Operator op{py::none(), index};
    for (size_t j = 0; j < importer.outputs_length(op); ++j) made.insert(importer.output_index(op, j));
  }
  return made;
}

bool holds_no_entries(const TFLiteImporter& importer, int32_t tensor_index) {
  const Shape shape = importer.tensor_shape(tensor_index);
  return importer.has_shape(tensor_index) && std::find(shape.begin(), shape.end(), 0) != shape.end();
}

}  // namespace

void TFLiteImporter::import_inputs() {
  const auto* inputs = subgraph_->inputs();
  for (size_t i = 0; inputs && i < inputs->size(); ++i) {
    const int32_t index = inputs->Get(i);
    const std::string& name = tensor_name(index);
    if (!in_tensor_graph(import_nxgraph, name)) continue;
    py::dict record;
    record["op"] = "external";
    record["datatype"] = tensor_datatype(index);
    record["output_shape"] = tensor_shape(index);
    const Record node = graph().add_node(name, record);
    map_tensor(index, name);
    copy_quantization(node, index);
  }
}

void TFLiteImporter::import_constants() {
  const std::unordered_set<int32_t> made = made_by_operators(*this);
  for (size_t i = 0; i < tensor_count(); ++i) {
    const auto index = static_cast<int32_t>(i);
    if (is_mapped(index)) continue;
    // A tensor that stores no data, whose shape holds no entries and that no
    // operator makes, has one value: the empty one, as the interpreter reads it.
    const bool stored = has_buffer_data(index);
    if (!stored && made.count(index) != 0) continue;
    const std::string& name = tensor_name(index);
    if (!stored && !holds_no_entries(*this, index)) {
      if (in_tensor_graph(import_nxgraph, name)) refuse_outside_data(index);
      continue;
    }
    if (!in_tensor_graph(import_nxgraph, name)) continue;
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = tensor_datatype(index);
    const py::array value =
        stored ? buffer_array(index) : as_array(np_call("zeros", py::cast(tensor_shape(index)), record["datatype"]));
    record["output_shape"] = array_shape(value);
    record["np_tensor"] = value;
    const Record node = graph().add_node(name, record);
    map_tensor(index, name);
    copy_quantization(node, index);
  }
}

}  // namespace zk::tflite_reader
