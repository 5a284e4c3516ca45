// Operators whose results are known while importing: Constant (a tensor, a
// sparse tensor, a number, text or a list of them), ConstantOfShape, Shape and
// Mod become constants; Cast converts a known value, is read as its input where
// it keeps the type, and otherwise stays a "cast" node. The values they read are
// never linked by an edge. A string value that nothing reads gives no node.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/known_values.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

// A value of more than four dimensions is held as the 5-D rule holds it.
Record add_constant(const NodeFrame& frame, const py::object& datatype, const py::handle& value) {
  return frame.emit(constant_record(value, datatype), {});
}

// The tensor of the attribute "value", as an array of its element type.
py::array value_attribute(const NodeFrame& frame) {
  const auto value = frame.tensor_attribute("value");
  if (!value) {
    raise_value_error("Unable to import " + frame.op_type() + " " + frame.label() + ": it has no value tensor");
  }
  return *value;
}

// The attributes a Constant may give its value in. onnxruntime reads the first
// of them in the node's order, whatever follows.
constexpr const char* kConstantForms[] = {"value",      "sparse_value", "value_float",  "value_floats",
                                          "value_int",  "value_ints",   "value_string", "value_strings"};

std::string constant_form(const NodeFrame& frame) {
  for (const auto& attribute : frame.node().attr("attribute")) {
    const std::string key = attribute.attr("name").cast<std::string>();
    const auto* const end = std::end(kConstantForms);
    if (std::find(std::begin(kConstantForms), end, key) != end) return key;
  }
  raise_value_error("Unable to import Constant " + frame.label() + ": it has no value tensor");
}

// The value of every form but text. A number or a list of them is float32 or
// int64, as ONNX defines these forms.
py::array constant_value(const NodeFrame& frame, const std::string& form) {
  if (form == "value") return value_attribute(frame);
  if (form == "sparse_value") {
    const py::object sparse = *frame.sparse_tensor_attribute(form);
    require_computable(frame, sparse.attr("dims").cast<Shape>());
    return frame.importer().sparse_tensor_value(sparse, frame.name());
  }
  if (form == "value_float") return as_array(py::make_tuple(*frame.float_attribute(form)), "float32");
  if (form == "value_int") return as_array(py::make_tuple(*frame.int_attribute(form)), "int64");
  const py::array list = form == "value_floats" ? as_array(py::cast(*frame.floats_attribute(form)), "float32")
                                                : as_array(py::cast(*frame.ints_attribute(form)), "int64");
  if (list.size() == 0) frame.importer().note_empty_list(frame.name(), form);
  return list;
}

// A tensor without dims, and a single number, is read as a vector of one. Text
// is a string value: dropped where nothing reads it, else refused.
void import_constant(const NodeFrame& frame) {
  const std::string form = constant_form(frame);
  if (form == "value_string" || form == "value_strings") {
    frame.importer().drops_strings(dtype("object"), frame.name());
    return;
  }
  if (form == "value" && frame.drops_strings(form)) return;
  const py::array value = constant_value(frame, form);
  const bool scalar =
      form == "value" ? frame.tensor_attribute_is_scalar(form) : form == "value_float" || form == "value_int";
  if (scalar) frame.importer().note_scalar(frame.name());
  add_constant(frame, value.attr("dtype"), value);
}

void import_constant_of_shape(const NodeFrame& frame) {
  if (frame.drops_strings("value")) return;
  const Operand shape_input = frame.operand(0);
  frame.refuse_cut_value(shape_input, "shape");
  if (!shape_input.known()) raise_value_error("Unable to import ConstantOfShape, cannot determine shape");
  Shape shape = importing::known_ints(shape_input.node);
  // A -1 is an open size only while an input keeps one; else it is the model's
  // own, which onnxruntime refuses.
  if (frame.importer().holds_open_sizes()) {
    std::replace(shape.begin(), shape.end(), int64_t{-1}, frame.importer().batch.cast<int64_t>());
  }
  // Without a value the fill is one float32 0.
  const py::array fill = frame.tensor_attribute("value").value_or(as_array(py::make_tuple(0.0), "float32"));
  require_fillable(frame, shape);
  const py::object value = importing::first_entry(fill, "The value of ConstantOfShape node " + frame.label());
  add_constant(frame, fill.attr("dtype"), np_call("full", shape, value, fill.attr("dtype")));
}

// The optional start and end attributes pick a range of the dimensions, as
// Python's slicing does.
void import_shape(const NodeFrame& frame) {
  const Shape shape = NodeFrame::full_shape(frame.operand(0));
  const py::slice dims(frame.int_attribute("start", 0), frame.int_attribute("end").value_or(shape.size()), 1);
  add_constant(frame, dtype("int64"), as_array(py::cast(shape)[dims], "int64"));
}

// A cast to another type computes from the integers themselves; once a reading
// gives them a pair, the file holds them with it and no layer gives them.
[[noreturn]] void refuse_cast_of_raw_integers(const NodeFrame& frame, const std::string& x,
                                              const py::object& datatype) {
  const std::string cast = "Cast reads its input " + x + ", integers of a model input ";
  const std::string type = py::str(datatype);
  const auto reading = frame.importer().raw_integers().pair_reading_of(frame.importer().node_list(), x);
  if (!reading) raise_node_error(frame, cast + "that carry no scale, as " + type);
  raise_node_error(frame, cast + *reading + ", as " + type +
                              "; only layers that move or join such integers may read them once they carry a scale "
                              "and zero point");
}

// Whether the integers `x` quantizes come from a value computed at run time:
// quantize, dequantize and cast steps over a constant (a Pad's fill value) are
// computed while importing.
bool quantized_at_run_time(const Graph& graph, const Operand& x) {
  if (x.known() || !x.node.has("quant_scale") || !is_integer_type(x.node["datatype"])) return false;
  std::string at = x.name;
  for (Record node = x.node; !node.has("np_tensor"); node = graph.node(at)) {
    if (node.op() != "quant" && node.op() != "dequant" && node.op() != "cast") return true;
    at = node.text("x");
  }
  return false;
}

// No layer converts integers that carry a pair into another type at run time.
[[noreturn]] void refuse_cast_of_quantized(const NodeFrame& frame, const Operand& x, const py::object& datatype) {
  raise_node_error(frame, "Cast converts " + x.name + ", integers that carry a scale and zero point, from " +
                              py::str(x.node["datatype"]).cast<std::string>() + " to " +
                              py::str(datatype).cast<std::string>() +
                              " at run time, which no layer of a KFM file does");
}

// Floating values are truncated toward zero, as numpy converts them. A cast of
// a value computed at run time to the type it has changes nothing.
void import_cast(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  const auto to = frame.int_attribute("to");
  const py::object datatype = to ? element_type(py::int_(*to), "Cast " + frame.label()) : x.node["datatype"];
  // A quantized tensor read only through the cast keeps one reader, so that the
  // quantize/dequantize pair around it resolves.
  if (!x.known() && datatype.equal(x.node["datatype"])) return read_as_operand(frame, x, true);
  if (frame.importer().raw_integers().holds(x.name)) refuse_cast_of_raw_integers(frame, x.name, datatype);
  if (quantized_at_run_time(frame.graph(), x)) refuse_cast_of_quantized(frame, x, datatype);
  py::dict record;
  record["op"] = "cast";
  record["x"] = x.name;
  record["datatype"] = datatype;
  if (x.known() && frame.importer().drops_strings(record["datatype"], frame.name())) return;
  record["format"] = "none";
  record["output_shape"] = NodeFrame::full_shape(x);
  const Record node = frame.emit(record, {x.name});
  if (!x.known()) return;
  store_value(node, x.value());
  frame.importer().pass_empty_list(x.name, frame.name());
}

// numpy's remainder takes the sign of the divisor; with fmod set, the sign of
// the dividend.
void import_mod(const NodeFrame& frame) {
  const Operand dividend = frame.known_operand(0, "dividend");
  const Operand divisor = frame.known_operand(1, "divisor");
  const py::object a = full_value(dividend);
  const py::object b = full_value(divisor);
  require_computable(frame, np_call("broadcast_shapes", np_call("shape", a), np_call("shape", b)).cast<Shape>());
  const char* function = frame.int_attribute("fmod", 0) != 0 ? "fmod" : "remainder";
  py::array value;
  {
    // An integer divisor of 0 gives 0, also when the handler is called outside run().
    const QuietNumpy quiet;
    value = as_array(np_call(function, a, b));
  }
  add_constant(frame, value.attr("dtype"), value.ndim() == 0 ? reshape(value, {1}) : value);
}

}  // namespace

void bind_constant_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Constant", &import_constant}, {"ConstantOfShape", &import_constant_of_shape},
                             {"Shape", &import_shape}, {"Cast", &import_cast}, {"Mod", &import_mod}});
}

}  // namespace zk::onnx_reader
