// Initializers still in the tensor graph become "constant" nodes holding their
// values, read in place from the model's bytes where the walk found them.
#include "core/array.h"
#include "core/place_notes.h"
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
    const size_t position = index++;
    // A tensor without a name is told by its place among the initializers.
    py::object datatype;
    const py::object np_tensor = placed(
        [&]() -> py::object {
          datatype = element_type(onnx_const.attr("data_type"), "tensor " + name);
          if (drops_strings(datatype, name)) return py::none();
          return tensor_value(onnx_const, name, raw_in_place(position, name));
        },
        [&] { return Place{name.empty() ? "reading initializer " + std::to_string(position) : ""}; });
    if (np_tensor.is_none()) continue;
    if (py::len(onnx_const.attr("dims")) == 0) note_scalar(name);
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = datatype;
    record["format"] = "none";
    // A scalar is held as a one-element, one-dimensional array.
    record["output_shape"] = array_shape(np_tensor);
    record["np_tensor"] = np_tensor;
    const Record node = nodes.add_node(name, record);
    apply_five_dim_rule(node, name);
    folding_budget_.hold(node["np_tensor"]);
  }
  raw_source_.close();
}

}  // namespace zk::onnx_reader
