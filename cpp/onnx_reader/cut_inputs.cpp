// Inputs made where subgraph_names cuts the model: each takes the type the
// model states for its tensor (its value_info, or what shape inference over
// the part before the cut finds, the batch given), as a graph input of that
// type would.
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/array.h"
#include "core/errors.h"
#include "core/escape.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {
namespace {

using namespace pybind11::literals;

// Initializers of more elements are declared to shape inference by their type
// alone: such values give no shape, and copies of them would double what a
// large model holds.
constexpr int64_t kValuesForInference = 4096;

bool states_shape(const py::handle& value_info) {
  const py::object type = value_info.attr("type");
  return py::str(type.attr("WhichOneof")("value")).cast<std::string>() == "tensor_type" &&
         truthy(type.attr("tensor_type").attr("HasField")("shape"));
}

// The value_info of `name` in the repeated field `values` that states a shape.
py::object stated_in(const py::handle& values, const std::string& name) {
  for (const auto& value : values) {
    if (value.attr("name").cast<std::string>() == name && states_shape(value)) {
      return py::reinterpret_borrow<py::object>(value);
    }
  }
  return py::none();
}

// The model's nodes from which a path leads to one of `targets`, in model order.
std::vector<size_t> nodes_before(const NodeList& nodes, const py::handle& targets) {
  const auto producer = nodes.producers();
  std::vector<std::string> stack;
  for (const auto& name : targets) stack.push_back(name.cast<std::string>());
  std::vector<bool> taken(nodes.size(), false);
  while (!stack.empty()) {
    const auto found = producer.find(stack.back());
    stack.pop_back();
    if (found == producer.end() || taken[found->second]) continue;
    taken[found->second] = true;
    for (const std::string& input : nodes.inputs[found->second]) stack.push_back(input);
  }
  std::vector<size_t> before;
  for (size_t i = 0; i < nodes.size(); ++i) {
    if (taken[i]) before.push_back(i);
  }
  return before;
}

// Whether a tensor of `dims` holds few enough elements to give shape inference its values.
bool few_elements(const py::handle& dims) {
  int64_t count = 1;
  for (const auto& dim : dims) {
    const int64_t size = dim.cast<int64_t>();
    if (size > kValuesForInference) return false;
    count *= std::max<int64_t>(size, 0);
    if (count > kValuesForInference) return false;
  }
  return true;
}

// Declares `name` a graph input of element type `elem_type` and dims `dims`.
void declare_input(const py::object& graph, const std::string& name, const py::handle& elem_type,
                   const py::handle& dims) {
  const py::object input = graph.attr("input").attr("add")();
  input.attr("name") = name;
  const py::object tensor_type = input.attr("type").attr("tensor_type");
  tensor_type.attr("elem_type") = elem_type;
  const py::object shape = tensor_type.attr("shape");
  shape.attr("SetInParent")();
  for (const auto& dim : dims) shape.attr("dim").attr("add")().attr("dim_value") = dim;
}

// The element type model_input_type names: float32, int8 or uint8; float32 for any other.
py::object cut_datatype(const py::object& model_input_type) {
  for (const char* name : {"float32", "int8", "uint8"}) {
    if (model_input_type.equal(scalar_type(name))) return dtype(name);
  }
  return dtype("float32");
}

size_t open_sizes(const Shape& dims) { return static_cast<size_t>(std::count(dims.begin(), dims.end(), -1)); }

}  // namespace

py::dict ONNXImporter::inferred_types() const {
  const py::object model = model_shell_.attr("__class__")();
  model.attr("CopyFrom")(model_shell_);
  const py::object part = model.attr("graph");
  part.attr("input").attr("extend")(onnx_graph.attr("input"));
  // The batch in place, as the import gives it to the inputs: shapes computed from
  // the inputs' shapes (a Reshape's target built through Shape) are then known.
  for (const auto& input : part.attr("input")) {
    if (!states_shape(input)) continue;
    const Shape dims = with_batch(value_dims(input, input.attr("name").cast<std::string>()));
    const py::object listed = input.attr("type").attr("tensor_type").attr("shape").attr("dim");
    for (size_t i = 0; i < dims.size(); ++i) {
      if (dims[i] >= 0) listed[py::int_(i)].attr("dim_value") = dims[i];
    }
  }
  part.attr("value_info").attr("extend")(onnx_graph.attr("value_info"));
  const NodeList nodes(onnx_graph.attr("node"));
  std::unordered_set<std::string> read;
  for (const size_t i : nodes_before(nodes, trim_input_names)) {
    part.attr("node").attr("add")().attr("CopyFrom")(nodes.nodes[i]);
    read.insert(nodes.inputs[i].begin(), nodes.inputs[i].end());
  }
  std::unordered_set<std::string> declared;
  for (const auto& input : onnx_graph.attr("input")) declared.insert(input.attr("name").cast<std::string>());
  const py::object bytes = py::module_::import("builtins").attr("bytes");
  size_t position = 0;
  for (const auto& tensor : onnx_graph.attr("initializer")) {
    const size_t index = position++;
    const std::string name = tensor.attr("name").cast<std::string>();
    if (read.count(name) == 0) continue;
    const bool external = tensor.attr("data_location").cast<int>() != 0;
    if (!external && few_elements(tensor.attr("dims"))) {
      const py::object copy = part.attr("initializer").attr("add")();
      copy.attr("CopyFrom")(tensor);
      const py::object raw = raw_in_place(index, name);
      if (!raw.is_none()) copy.attr("raw_data") = bytes(raw);
    } else if (declared.insert(name).second) {
      declare_input(part, name, tensor.attr("data_type"), tensor.attr("dims"));
    }
  }
  for (const auto& sparse : onnx_graph.attr("sparse_initializer")) {
    const std::string name = sparse.attr("values").attr("name").cast<std::string>();
    if (read.count(name) != 0 && declared.insert(name).second) {
      declare_input(part, name, sparse.attr("values").attr("data_type"), sparse.attr("dims"));
    }
  }
  const py::object inferred = py::module_::import("onnx.shape_inference")
                                  .attr("infer_shapes")(model, "check_type"_a = false, "strict_mode"_a = false,
                                                        "data_prop"_a = true);
  py::dict types;
  for (const auto& value : inferred.attr("graph").attr("value_info")) {
    if (states_shape(value)) types[value.attr("name")] = value;
  }
  return types;
}

py::object ONNXImporter::stated_value_info(const std::string& name) {
  py::object own = stated_in(onnx_graph.attr("value_info"), name);
  if (own.is_none()) own = stated_in(onnx_graph.attr("output"), name);
  if (!own.is_none() && open_sizes(value_dims(own, name)) == 0) return own;
  if (!inferred_types_) inferred_types_ = inferred_types();
  if (!inferred_types_->contains(name)) return own;
  const py::object inferred = (*inferred_types_)[py::str(name)];
  if (own.is_none() || open_sizes(value_dims(inferred, name)) < open_sizes(value_dims(own, name))) return inferred;
  return own;
}

void ONNXImporter::add_cut_input(const std::string& name) {
  const py::object stated = stated_value_info(name);
  const bool typed = !stated.is_none() && stated.attr("type").attr("tensor_type").attr("elem_type").cast<int>() != 0;
  const py::object datatype =
      typed && !model_input_type_given_ ? value_datatype(stated, name) : cut_datatype(model_input_type);
  if (!stated.is_none()) {
    add_model_input(name, datatype, value_dims(stated, name), input_format);
  } else if (default_shape_given_) {
    add_model_input(name, datatype, default_shape.cast<Shape>(), input_format);
  } else {
    raise_value_error("The model states no shape for tensor " + kept_short(name) +
                      ", requested as an input by subgraph_names, and shape inference finds none: give its shape as "
                      "default_shape");
  }
  raw_integers_.note_input(name, datatype);
}

}  // namespace zk::onnx_reader
