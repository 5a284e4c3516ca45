// Initializers still in the tensor graph become "constant" nodes holding their
// values, read in place from the model's bytes where the walk found them.
#include "core/array.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void ONNXImporter::import_constants() {
  const Graph tensors(import_nxgraph);
  const Graph nodes = graph();
  size_t index = 0;
  for (const auto& onnx_const : onnx_graph.attr("initializer")) {
    const std::string name = onnx_const.attr("name").cast<std::string>();
    if (!tensors.has(name)) {
      ++index;
      continue;
    }
    const py::array np_tensor = tensor_value(onnx_const, name, raw_in_place(index++, name));
    if (py::len(onnx_const.attr("dims")) == 0) note_scalar(name);
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = element_type(onnx_const.attr("data_type"), "tensor " + name);
    record["format"] = "none";
    // A scalar is held as a one-element, one-dimensional array.
    record["output_shape"] = array_shape(np_tensor);
    record["np_tensor"] = np_tensor;
    apply_five_dim_rule(nodes.add_node(name, record), name);
  }
  raw_source_.close();
}

}  // namespace zk::onnx_reader
