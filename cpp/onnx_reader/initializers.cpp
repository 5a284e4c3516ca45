// Initializers still in the tensor graph become "constant" nodes holding their
// values, read in place from the model's bytes where the walk found them.
// Sparse initializers follow, each as the dense array it stands for.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/place_notes.h"
#include "importing/subgraph_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

namespace {

// An open declared size (-1) takes any size.
bool dims_fit(const Shape& declared, const Shape& held) {
  if (declared.size() != held.size()) return false;
  for (size_t i = 0; i < held.size(); ++i) {
    if (declared[i] != -1 && declared[i] != held[i]) return false;
  }
  return true;
}

std::string form_text(const py::handle& datatype, const Shape& dims) {
  return type_text(datatype) + " of shape " + py::str(py::cast(dims)).cast<std::string>();
}

// The element type of initializer `name`; one the file cannot hold is refused
// naming the first node that reads it too (a QuantizeLinear's INT4 zero point).
py::object initializer_type(const ONNXImporter& importer, const py::handle& tensor, const std::string& name) {
  const py::object code = tensor.attr("data_type");
  if (onnx_type_map().contains(code)) return onnx_type_map()[code];
  const NodeList& nodes = importer.node_list();
  for (size_t position = 0; position < nodes.size(); ++position) {
    const Names& inputs = nodes.inputs[position];
    if (std::find(inputs.begin(), inputs.end(), name) != inputs.end()) {
      const std::string reader = described_node(nodes.nodes[position], nodes.listed[position]);
      element_type(code, "tensor " + name + ", read by " + reader + ",");
    }
  }
  return element_type(code, "tensor " + name);
}

}  // namespace

void ONNXImporter::require_declared_form(const std::string& name, const py::object& datatype,
                                         const py::array& np_tensor, bool scalar) const {
  const auto found = initializer_inputs_.find(name);
  if (found == initializer_inputs_.end()) return;
  const py::object& declared_type = found->second.datatype;
  const std::optional<Shape>& declared = found->second.dims;
  const Shape held = scalar ? Shape{} : array_shape(np_tensor);
  if (declared_type.equal(datatype) && (!declared || dims_fit(*declared, held))) return;
  const std::string declared_form =
      declared ? form_text(declared_type, *declared) : type_text(declared_type);
  raise_value_error("Input " + name + " is declared " + declared_form + ", but its initializer holds " +
                    form_text(datatype, held));
}

void ONNXImporter::add_initializer(const std::string& name, const py::object& datatype, const py::array& np_tensor,
                                   bool scalar) {
  if (scalar) note_scalar(name);
  require_declared_form(name, datatype, np_tensor, scalar);
  py::dict record;
  record["op"] = "constant";
  record["datatype"] = datatype;
  record["format"] = "none";
  // A scalar is held as a one-element, one-dimensional array.
  record["output_shape"] = array_shape(np_tensor);
  record["np_tensor"] = np_tensor;
  const Record node = graph().add_node(name, record);
  apply_five_dim_rule(node, name);
  folding_budget_.hold(node["np_tensor"]);
}

void ONNXImporter::import_constants() {
  const Graph tensors(import_nxgraph);
  // An initializer the cut is made at is fed: no handler may fold its stored values.
  const py::list cut_at = trimmed_.inputs_cut ? importing::requested_side(trim_input_names, "trim_input_names")
                                              : py::list();
  size_t index = 0;
  for (const auto& onnx_const : onnx_graph.attr("initializer")) {
    const std::string name = onnx_const.attr("name").cast<std::string>();
    if (!tensors.has(name)) {
      ++index;
      continue;
    }
    const size_t position = index++;
    if (cut_at.contains(py::str(name))) {
      add_cut_initializer(name, initializer_type(*this, onnx_const, name), onnx_const.attr("dims").cast<Shape>());
      continue;
    }
    // A tensor without a name is told by its place among the initializers.
    py::object datatype;
    const py::object np_tensor = placed(
        [&]() -> py::object {
          datatype = initializer_type(*this, onnx_const, name);
          if (drops_strings(datatype, name)) return py::none();
          return tensor_value(onnx_const, name, raw_in_place(position, name));
        },
        [&] { return Place{name.empty() ? "reading initializer " + std::to_string(position) : ""}; });
    if (np_tensor.is_none()) continue;
    add_initializer(name, datatype, np_tensor, py::len(onnx_const.attr("dims")) == 0);
  }
  raw_source_.close();
  for (const auto& sparse : onnx_graph.attr("sparse_initializer")) {
    const py::object values = sparse.attr("values");
    const std::string name = values.attr("name").cast<std::string>();
    if (!tensors.has(name)) continue;
    const py::object datatype = initializer_type(*this, values, name);
    if (cut_at.contains(py::str(name))) {
      add_cut_initializer(name, datatype, sparse.attr("dims").cast<Shape>());
      continue;
    }
    if (drops_strings(datatype, name)) continue;
    add_initializer(name, datatype, sparse_tensor_value(sparse, name), py::len(sparse.attr("dims")) == 0);
  }
}

}  // namespace zk::onnx_reader
