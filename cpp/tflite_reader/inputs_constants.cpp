// Model inputs become "external" nodes and tensors with stored data
// "constant" nodes, before any operator is imported.
#include "core/array.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

bool in_tensor_graph(const py::object& import_nxgraph, const std::string& name) { return Graph(import_nxgraph).has(name); }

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
  for (size_t i = 0; i < tensor_count(); ++i) {
    const auto index = static_cast<int32_t>(i);
    if (is_mapped(index) || !has_buffer_data(index)) continue;
    const std::string& name = tensor_name(index);
    if (!in_tensor_graph(import_nxgraph, name)) continue;
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = tensor_datatype(index);
    const py::array value = buffer_array(index);
    record["output_shape"] = array_shape(value);
    record["np_tensor"] = value;
    const Record node = graph().add_node(name, record);
    map_tensor(index, name);
    copy_quantization(node, index);
  }
}

}  // namespace zk::tflite_reader
