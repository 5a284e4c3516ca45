/*
 * Implements helpers that node handlers share to build graph records as Python dicts through
 * pybind11 and numpy. Layers are added with edges from their operands. A value computed in another
 * shape than the held form of its model shape gets an extra "<name>_zq_held" layer followed by a
 * reshape. Constant inputs (scales, zero points, integer lists) are read and checked here,
 * quantized biases and outputs are annotated, and spatial attribute pairs are parsed. Most errors
 * begin with "Node <label>: ".
 */
#include "onnx_reader/handlers/layer_steps.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/graph.h"
#include "importing/bias_scale.h"
#include "importing/binary_shape.h"
#include "importing/folding.h"
#include "importing/graph_edits.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/tensor_steps.h"
#include "onnx_reader/handlers/weight_scales_below_normal.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/quantized/quantized_reading.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {

Record add_layer(const NodeFrame& frame, const std::string& name, const py::dict& record, const Names& operands) {
  const Graph graph = frame.graph();
  const Record node = graph.add_node(name, record);
  // Edges follow `operands` in order; an empty list, as for a constant, adds none.
  for (const auto& operand : operands) graph.add_edge(operand, name);
  return node;
}

py::object binary_format(const Operand& x, const Operand& y, const Shape& shape) {
  // When exactly one operand has the result's shape, its tag wins: x [1,3,4,4] with y [4] gives
  // [1,3,4,4], so x's tag is used whatever y holds.
  if ((x.shape == shape) != (y.shape == shape)) return (x.shape == shape ? x : y).node["format"];
  const std::string first = x.node.text("format"), second = y.node.text("format");
  // Both or neither match here. "none" yields to the other side and "nchw" wins, checked in both
  // directions, so swapping x and y picks the same tag; two other tags fall to the lexically
  // smaller.
  if (second == "none" || first == "nchw") return x.node["format"];
  if (first == "none" || second == "nchw") return y.node["format"];
  return (first <= second ? x : y).node["format"];
}

Shape broadcast_operands(const NodeFrame& frame, const Operand& x, const Operand& y) {
  const Shape left = NodeFrame::full_shape(x), right = NodeFrame::full_shape(y);
  if (auto shape = broadcast_shape(left, right)) return *shape;
  raise_value_error(frame.described() + " reads " + x.name + " of shape " + importing::shape_text(left) + " and " +
                    y.name + " of shape " + importing::shape_text(right) + ", which do not broadcast");
}

Record add_held_layer(const NodeFrame& frame, const std::string& name, py::dict record, const Names& operands,
                      const Shape& computed, const Shape& full) {
  Names inputs = operands;
  // An extra layer is needed only when `computed` differs from how `full` is held. The record then
  // becomes a reshape of that layer to `full`, with copy_quantization run between the two records.
  if (computed != held_shape(full)) {
    const std::string layer = name + "_zq_held";
    record["output_shape"] = computed;
    add_layer(frame, layer, record, operands);
    const py::dict held = reshape_record(layer, record["datatype"], full);
    copy_quantization(Record(record), Record(held));
    record = held;
    inputs = {layer};
  }
  // Either way, the node under `name` states `full` as its output_shape before
  // hold_without_leading_one is applied to it.
  record["output_shape"] = full;
  const Record node = add_layer(frame, name, record, inputs);
  hold_without_leading_one(node);
  return node;
}

Record add_layer_shaped_like(const NodeFrame& frame, const std::string& name, const py::dict& record,
                             const Names& operands, const Operand& x) {
  return add_held_layer(frame, name, record, operands, x.shape, NodeFrame::full_shape(x));
}

bool leading_one_cut(const Operand& operand) { return operand.node.has("base_shape"); }

Operand full_operand(const NodeFrame& frame, const Operand& operand) {
  // The reshape carries the operand's quantization when it holds integers, and the returned
  // operand has the full shape. Its name depends only on the node, not on which operand is
  // widened.
  if (!leading_one_cut(operand)) return operand;
  const Shape full = NodeFrame::full_shape(operand);
  const std::string name = frame.name() + "_zq_full";
  const py::dict record = reshape_record(operand.name, operand.node["datatype"], full);
  carry_quantization(operand, record);
  const Record node = add_layer(frame, name, record, {operand.name});
  return Operand{name, node, full};
}

// Example: with the leading 1 cut, axis 2 of a full [1,3,4,4] is axis 1 of the held [3,4,4].
int64_t held_axis(const Operand& operand, int64_t axis) { return leading_one_cut(operand) ? axis - 1 : axis; }

void require_inputs(const NodeFrame& frame, size_t count) {
  for (size_t position = 0; position < count; ++position) {
    if (!frame.optional_input(position)) {
      raise_node_error(frame, frame.op_type() + " needs " + std::to_string(count) + " inputs; input " +
                                  std::to_string(position) + " is missing");
    }
  }
}

std::string node_prefix(const NodeFrame& frame) { return "Node " + frame.label() + ": "; }

void raise_node_error(const NodeFrame& frame, const std::string& what) { raise_value_error(node_prefix(frame) + what); }

py::object known_input(const NodeFrame& frame, size_t position, const char* role) {
  const Operand operand = frame.operand(position);
  frame.refuse_cut_value(operand, role);
  if (!operand.known()) raise_node_error(frame, std::string("the ") + role + " " + operand.name + " is not a constant");
  return operand.value();
}

py::object known_parameter(const NodeFrame& frame, size_t position, const char* role) {
  const py::object value = known_input(frame, position, role);
  if (py::array(value).size() == 0) {
    raise_node_error(frame, std::string("the ") + role + " " + frame.input(position) + " holds no value");
  }
  return value;
}

py::object typed_scale(const NodeFrame& frame, size_t position) {
  const py::object value = known_parameter(frame, position, "scale");
  const std::string type = dtype_name(as_array(value).dtype());
  if (type != "float32" && type != "float16") {
    raise_node_error(frame, "the scale " + frame.input(position) + " is " + type + ", not float32 or float16");
  }
  return value;
}

py::object known_scale(const NodeFrame& frame, size_t position) {
  const py::object value = typed_scale(frame, position);
  // A scale that float32 holds as it is passes. Otherwise weight_scale_read_as_zero may supply a
  // replacement, and the error is raised only when it supplies none.
  if (float32_scale(value)) return value;
  if (auto read = weight_scale_read_as_zero(frame, position, value)) return *read;
  raise_node_error(frame, "the scale " + frame.input(position) + " holds a value that is not finite or lies " +
                              "below float32's normal numbers, which a file does not hold");
}

Shape known_input_ints(const NodeFrame& frame, size_t position, const char* role) {
  const py::array value = as_array(known_input(frame, position, role));
  if (value.dtype().kind() != 'i' && value.dtype().kind() != 'u') {
    raise_node_error(frame, std::string("the ") + role + " must hold integers");
  }
  return integer_entries(value, node_prefix(frame) + "the input that gives the " + role);
}

namespace {

// The scale of a bias `bias` added to integers read with `scale`, a product of
// two: ValueError naming the node and the bias where no file holds it.
py::object bias_scale(const NodeFrame& frame, const std::string& bias, const py::object& scale) {
  // The scale checked here is already a product, so two scales that each pass known_scale can
  // still fail when their product overflows float32 or falls below its normal numbers.
  if (float32_scale(scale)) return scale;
  raise_node_error(frame, "the bias " + bias + " is read with scale " + py::str(scale).cast<std::string>() +
                              ", the product of two, which is not finite or lies below float32's normal numbers");
}

py::object scales_product(const NodeFrame& frame, size_t input_scale, size_t weight_scale) {
  const QuietNumpy quiet;
  return np_call("multiply", known_scale(frame, input_scale), known_scale(frame, weight_scale));
}

}  // namespace

void annotate_bias(const NodeFrame& frame, const Record& bias, size_t input_scale, size_t weight_scale,
                   const std::string& given) {
  importing::set_bias_scale(bias, bias_scale(frame, given, scales_product(frame, input_scale, weight_scale)));
}

std::optional<std::string> rescaled_bias(const NodeFrame& frame, const std::string& bias, size_t input_scale,
                                         size_t weight_scale, const Record& input, const Record& weight) {
  // `read` is the product the node's scales give, and `written` is the product of the scales
  // recorded on the input and weight; entries where the two agree give a ratio of 1.
  const py::object read = bias_scale(frame, bias, scales_product(frame, input_scale, weight_scale));
  const QuietNumpy quiet;
  const py::object written = np_call("multiply", input["quant_scale"], weight["quant_scale"]);
  const py::object ratio = np_call("divide", read, written);
  // Example: an input scale of -0.5 recorded as 0.5 and a weight scale of 0.25 give read -0.125
  // over written 0.125, a ratio of -1, so the bias is negated. An input scale of 0 gives a ratio
  // of 0.
  if (np_call("all", np_call("equal", ratio, 1.0)).cast<bool>()) return std::nullopt;
  const Operand given = operand_of(frame.importer().nxgraph, bias);
  if (!given.known()) {
    raise_node_error(frame, "the bias " + bias + " is computed at run time, while a scale of 0 or a negative one " +
                                "reads the integers it is added to");
  }
  // Whole numbers: -1, 0 or 1 times the bias, in int64 so that negating the least int32 stays exact.
  const py::object wide = np_call("multiply", as_array(given.value(), "int64"), np_call("rint", ratio).attr("astype")(dtype("int64")));
  const py::object range = np_call("iinfo", given.node["datatype"]);
  // Example: an int32 entry of -2147483648 times -1 is 2147483648 in int64, which the clip brings
  // to 2147483647 before the cast back.
  const py::object value = np_call("clip", wide, range.attr("min"), range.attr("max")).attr("astype")(given.node["datatype"]);
  const std::string name = frame.graph().unused_name(frame.name() + "_zq_bias");
  add_layer(frame, name, constant_record(value, given.node["datatype"]), {});
  // The copy is annotated with the written product, since the ratio is already folded into its
  // entries.
  importing::set_bias_scale(frame.graph().node(name), bias_scale(frame, bias, written));
  return name;
}

void carry_quantization(const Operand& input, const py::dict& record) {
  if (is_integer_type(input.node["datatype"])) pass_quantization(input, Record(record));
}

void require_output_scale(const NodeFrame& frame, size_t position, const py::handle& scale) {
  // Unlike known_scale, which lets 0 through, this check needs every entry strictly above 0.
  if (float32_scale(scale) && np_call("all", np_call("greater", scale, 0)).cast<bool>()) return;
  raise_node_error(frame, "the scale " + frame.input(position) + " of its output holds 0, a negative value, one " +
                              "that is not finite or one below float32's normal numbers, which a file does not hold");
}

void add_quantization(const NodeFrame& frame, py::dict& record, size_t scale, size_t zero_point) {
  // The scale is checked before the zero point is read, so a bad scale is reported first. The zero
  // point's element type is then taken from its own array.
  record["quant_scale"] = typed_scale(frame, scale);
  require_output_scale(frame, scale, record["quant_scale"]);
  record["zero_point"] = known_parameter(frame, zero_point, "zero point");
  const py::object zero_type = py::array(record["zero_point"]).dtype();
  if (!is_integer_type(zero_type)) {
    raise_node_error(frame, "the zero point " + frame.input(zero_point) + " of its output is " +
                                py::str(zero_type).cast<std::string>() + ", not integers");
  }
  record["quant_axis"] = 0;
}

void read_pair(const NodeFrame& frame, const char* key, Shape& pair) {
  const auto given = frame.ints_attribute(key);
  if (!given) return;
  if (given->size() > pair.size()) {
    raise_node_error(frame, std::string("attribute ") + key + " has " + std::to_string(given->size()) +
                                " entries; two spatial axes take at most " + std::to_string(pair.size()));
  }
  // Entries past what the attribute gives keep their defaults: strides [2] on pair [1,1] gives
  // [2,1]. An absent attribute leaves the pair as it is.
  for (size_t i = 0; i < given->size(); ++i) pair[i] = (*given)[i];
}

void read_pads(const NodeFrame& frame, Shape& head, Shape& tail) {
  // Defaults are packed as [head0, head1, tail0, tail1] so that read_pair fills them in order. For
  // example, pads [1,2,3,4] gives head [1,2] and tail [3,4], and three entries leave tail[1] at
  // its default.
  Shape pads{head[0], head[1], tail[0], tail[1]};
  read_pair(frame, "pads", pads);
  head = {pads[0], pads[1]};
  tail = {pads[2], pads[3]};
}

void require_at_least(const NodeFrame& frame, const char* key, const Shape& values, int64_t lowest) {
  for (const int64_t value : values) {
    if (value < lowest) {
      raise_node_error(frame, std::string("attribute ") + key + " needs entries of at least " + std::to_string(lowest));
    }
  }
}

void require_import_memory(const NodeFrame& frame, int64_t bytes, const std::string& what) {
  if (!frame.importer().folding_budget().fits(bytes)) raise_node_error(frame, what + " is more than the import may hold");
}

Shape shape_of_rank(const NodeFrame& frame, const Operand& operand, size_t rank) {
  const Shape full = NodeFrame::full_shape(operand);
  // The rank is checked on the full shape, but the held shape is what returns: a held [3,4,4]
  // whose full shape is [1,3,4,4] passes rank 4 and comes back as [3,4,4].
  if (full.size() != rank) {
    raise_node_error(frame, "input " + operand.name + " needs " + std::to_string(rank) + " dimensions, not " +
                                py::str(py::cast(full)).cast<std::string>());
  }
  return operand.shape;
}

py::dict constant_record(const py::handle& value, const py::handle& datatype) {
  return py::dict("op"_a = "constant", "datatype"_a = datatype, "format"_a = "none",
                  "output_shape"_a = array_shape(value), "np_tensor"_a = value);
}

py::dict reshape_record(const std::string& input, const py::handle& datatype, const Shape& out) {
  return py::dict("op"_a = "reshape", "input"_a = input, "datatype"_a = datatype, "format"_a = "none",
                  "output_shape"_a = out);
}

py::dict scalar_constant(double number, const py::handle& datatype) {
  // The number goes in as a one-element tuple, so the constant has shape [1], not a 0-d scalar.
  return constant_record(np_call("array", py::make_tuple(number), py::arg("dtype") = datatype), datatype);
}

py::object float32() { return dtype("float32"); }

}  // namespace zk::onnx_reader
