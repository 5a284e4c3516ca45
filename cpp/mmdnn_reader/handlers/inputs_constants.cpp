// Model inputs become "external" nodes; stored tensors "constant" nodes.
#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "core/rank_bound.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Registers the node name in the importer's input_nodes, then adds an "external" node whose shape
// and output shape are both the node's stated output shape.
void import_DataInput(const OpFrame& frame) {
  const std::string name = frame.name();
  // A producer imported on demand comes again at its own turn: listed once.
  py::list inputs = frame.importer().input_nodes;
  if (!inputs.contains(py::str(name))) inputs.append(name);
  const py::object shape = py::cast(frame.output_shape());
  frame.add(name, py::dict("op"_a = "external", "shape"_a = shape, "output_shape"_a = shape));
}

// Values given one by one: the typed field of the tensor's element type.
std::pair<py::object, py::object> listed_values(const OpFrame& frame, const py::object& tensor) {
  // Code 3 reads int_val as int32; codes 1 and 10 read float_val as float32; any other code raises
  // a ValueError.
  const int64_t code = tensor.attr("dtype").cast<int64_t>();
  const char* field = code == 3 ? "int_val" : (code == 1 || code == 10) ? "float_val" : nullptr;
  if (field == nullptr) raise_value_error("Type " + std::to_string(code) + " is not currently supported");
  const py::object type = scalar_type(code == 3 ? "int32" : "float32");
  const py::object values = tensor.attr(field);
  // With no listed values, no array is made; the caller then logs the constant and adds nothing.
  if (py::len(values) == 0) return {py::none(), type};
  return {np_call("array", py::list(values), py::arg("dtype") = type), type};
}

// The name goes through gen_name, and the rank is bounded. Packed tensor_content is decoded whole.
// Otherwise the values listed one by one are shaped into a constant.
void import_Const(const OpFrame& frame) {
  const std::string name = frame.importer().gen_name(frame.name());
  const py::object tensor = frame.attr("value").attr("tensor");
  zk::check_rank(py::len(tensor.attr("tensor_shape").attr("dim")), "IR node " + frame.name());
  if (py::len(py::bytes(tensor.attr("tensor_content"))) != 0) {
    const py::tuple decoded = MMdnnImporter::get_numpy_from_tf_tensor(tensor);
    frame.add(name, py::dict("op"_a = "constant", "np_tensor"_a = decoded[0], "shape"_a = decoded[2],
                             "dtype"_a = decoded[1], "output_shape"_a = decoded[2]));
    return;
  }
  const Shape shape = MMdnnImporter::tensor_shape_to_list(tensor.attr("tensor_shape"));
  auto [array, type] = listed_values(frame, tensor);
  if (array.is_none()) {
    say("empty const: " + name);
    return;
  }
  // Room is reserved for the full shape at the element size before the array is filled out.
  frame.make_room(name, shape, dtype_itemsize(type));
  int64_t volume = 1;
  for (int64_t size : shape) volume *= size;
  // When the count differs from the shape's volume, the first value fills the whole shape.
  // Example: shape [2,3] with one listed 0.5 gives six copies of 0.5.
  if (py::len(array) != static_cast<size_t>(volume)) {
    array = np_call("full", py::cast(shape), array[py::int_(0)], py::arg("dtype") = type);
  }
  // A rank-0 shape leaves the array as it was read.
  if (!shape.empty()) array = reshape(array, shape);
  const py::object shape_list = py::cast(shape);
  frame.add(name, py::dict("op"_a = "constant", "np_tensor"_a = array, "shape"_a = shape_list, "dtype"_a = type,
                           "output_shape"_a = shape_list));
}

}  // namespace

void bind_input_constant_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_DataInput", &import_DataInput}, {"import_Const", &import_Const}});
}

}  // namespace zk::mmdnn_reader
