// PACK and UNPACK, lowered to what the writer supports: PACK to a "concat" node
// (over "reshape" nodes that add the packed axis), UNPACK to a "slice" and a
// "reshape" node per output.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "tflite_reader/handlers/shaping_steps.h"

using namespace pybind11::literals;

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

constexpr const char* pack_reshape_suffix = "_zq_pack_reshape";
constexpr const char* unpack_slice_suffix = "_zq_slice";

// Whether the node `name` is a reshape of `input` to `shape`.
bool reshapes_to(const Graph& graph, const std::string& name, const std::string& input, const Shape& shape) {
  const Record node = graph.node(name);
  return node.get_or<std::string>("op", "") == "reshape" && node.get_or<std::string>("input", "") == input &&
         node.find<Shape>("output_shape") == shape;
}

// The node that gives one packed input its axis of size 1, "<input>_zq_pack_reshape";
// it keeps the input's own element type and quantization. Another PACK of the
// input that made that node to the same shape shares it; one to another shape
// (another axis) leaves it be, and this one is "<input>_zq_pack_reshape_<n>".
std::string add_pack_reshape(const Frame& frame, const Operand& input, const Shape& shape) {
  const Graph graph = frame.graph();
  const std::string base = input.name + pack_reshape_suffix;
  std::string name = base;
  for (int n = 1; graph.has(name); ++n) {
    if (reshapes_to(graph, name, input.name, shape)) return name;
    name = base + "_" + std::to_string(n);
  }
  const py::dict record = shaping::reshape_record(input.name, input.node["datatype"], false, shape);
  const Record node = graph.add_node(name, record);
  if (input.node.has("quant_scale")) {
    node.set("quant_scale", np_call("array", input.node["quant_scale"]));
    node.set("zero_point", np_call("array", input.node["zero_point"]));
    node.set("quant_axis", input.node["quant_axis"]);
  }
  graph.add_edge(input.name, name);
  return name;
}

// What an input stands for in the join: a scalar of the model (a tensor stored
// without dimensions; a constant one is held as [1]) is one entry; any other
// input gets the packed axis.
Shape joined_form(const Shape& shape, int64_t axis, bool scalar) {
  if (scalar) return shape.empty() ? Shape{1} : shape;
  Shape form = shape;
  form.insert(form.begin() + std::min<int64_t>(axis, static_cast<int64_t>(shape.size())), 1);
  return form;
}

// Each input that its joined form does not already hold goes through a reshape
// node to that form (no layer joins 0-d tensors), once per distinct input; the
// concat joins the forms. A negative axis counts from the end of the packed
// shape. The inputs must share one shape.
void import_pack(const Frame& frame) {
  const TFLiteImporter& importer = frame.importer();
  const size_t count = importer.inputs_length(frame.op());
  if (count == 0) raise_index_error("PACK has no inputs: there is nothing to pack");
  std::vector<Operand> inputs;
  std::vector<Record> value_nodes;
  std::vector<bool> scalars;
  Names values;
  for (size_t i = 0; i < count; ++i) {
    inputs.push_back(shaping::operand(frame, i));
    values.push_back(inputs.back().name);
    value_nodes.push_back(inputs.back().node);
    scalars.push_back(shaping::stored_scalar(frame, i));
  }
  const py::object datatype = frame.datatype();
  const size_t packed_rank = scalars.front() ? 1 : inputs.front().shape.size() + 1;
  const int64_t axis = shaping::normalized_axis(frame.options<tflite::PackOptions>().axis(), packed_rank);

  std::vector<Shape> shapes;
  for (size_t i = 0; i < count; ++i) shapes.push_back(joined_form(inputs[i].shape, axis, scalars[i]));
  const Shape output_shape = shaping::joined_shape(shapes, axis, frame.name());
  Names added;
  for (size_t i = 0; i < count; ++i) {
    const Operand& input = inputs[i];
    if (shapes[i] == input.shape || std::find(added.begin(), added.end(), input.name) != added.end()) continue;
    added.push_back(input.name);
    const std::string reshaped = add_pack_reshape(frame, input, shapes[i]);
    std::replace(values.begin(), values.end(), input.name, reshaped);
  }

  const py::dict record("op"_a = "concat", "values"_a = values, "axis"_a = axis, "activation"_a = "linear",
                        "datatype"_a = datatype, "output_shape"_a = output_shape);
  const Record node = frame.emit(record, values);
  shaping::fold_join(frame, node, value_nodes, axis, "linear", &shapes);
}

void import_unpack(const Frame& frame) {
  const Operand input = shaping::operand(frame, 0);
  const int64_t axis = shaping::normalized_axis(frame.options<tflite::UnpackOptions>().axis(), input.shape.size());
  const auto count = static_cast<int64_t>(frame.importer().outputs_length(frame.op()));
  const int64_t dim = input.shape[axis];
  if (count > 0 && dim % count != 0) raise_value_error("Cannot split node into equal segments.");
  // Each output is one entry along the axis, as the interpreter reads them:
  // wider parts would not fit the shape each output drops the axis to.
  if (count == 0 || (dim >= 0 && dim != count)) {
    raise_value_error(frame.layer() + ": its input " + input.name + " has " + std::to_string(dim) +
                      " entries along axis " + std::to_string(axis) + ", not one for each of its " +
                      std::to_string(count) + " outputs");
  }
  const int64_t size = dim / count;
  for (int64_t i = 0; i < count; ++i) {
    const Frame output(frame.importer(), frame.op(), static_cast<size_t>(i));
    const shaping::Part part = shaping::part_of(input.shape, axis, i * size, (i + 1) * size);
    Shape unpack_shape = part.shape;
    unpack_shape.erase(unpack_shape.begin() + axis);
    const py::object datatype = output.datatype();
    const std::string slice_name = output.name() + unpack_slice_suffix;
    shaping::add_inner_node(output, slice_name,
                            shaping::slice_record(input.name, part.begin, part.end, nullptr, datatype, part.shape),
                            input.name);
    const Record node = output.emit(shaping::reshape_record(slice_name, datatype, true, unpack_shape), {slice_name});
    if (input.known()) node.set("np_tensor", reshape(shaping::cut_part(input.value(), part), unpack_shape));
  }
}

}  // namespace

void bind_pack_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_PACK", import_pack);
  def_frame_handler(cls, names, "import_UNPACK", import_unpack);
}

}  // namespace zk::tflite_reader
