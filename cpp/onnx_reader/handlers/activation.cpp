// Activations with a parameter or a lowering: LeakyRelu, Softmax, the
// hard swish of converted TFLite models, and the quantized leaky relu and
// sigmoid.
#include <optional>
#include <string>

#include "core/array.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"

namespace zk::onnx_reader {
namespace {

// op, x, then `extra` keys, then the input's datatype, format and shape.
py::dict activation_record(const char* op, const Operand& x, const Shape& shape, const py::dict& extra = {}) {
  py::dict record;
  record["op"] = op;
  record["x"] = x.name;
  for (const auto& item : extra) record[item.first] = item.second;
  record["datatype"] = x.node["datatype"];
  record["format"] = x.node["format"];
  record["output_shape"] = shape;
  return record;
}

void import_leaky_relu(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  py::dict extra;
  extra["alpha"] = frame.float_attribute("alpha", 0.01);
  frame.emit(activation_record("leaky_relu", x, NodeFrame::full_shape(x), extra), {x.name});
}

// Before opset 13 a softmax normalises over every axis from `axis` (default 1) on,
// flattened: one axis serves when all the others from there on hold one element.
int64_t flattened_softmax_axis(const NodeFrame& frame, const Shape& shape, int64_t axis) {
  std::optional<int64_t> wide;
  for (auto a = static_cast<size_t>(axis); a < shape.size(); ++a) {
    if (shape[a] == 1) continue;
    if (wide) raise_node_error(frame, "a softmax over the flattened axes " + std::to_string(axis) +
                                          " to the last is not supported");
    wide = static_cast<int64_t>(a);
  }
  return wide.value_or(axis);
}

// The axis counted from the front of the full shape, then of the held data.
void import_softmax(const NodeFrame& frame) {
  const Operand given = frame.operand(0);
  const Shape full = NodeFrame::full_shape(given);
  const auto rank = static_cast<int64_t>(full.size());
  const bool flattens = frame.importer().opset() < 13;
  int64_t axis = frame.int_attribute("axis", flattens ? 1 : -1);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) raise_node_error(frame, "axis " + std::to_string(axis) + " is outside the input");
  if (flattens) axis = flattened_softmax_axis(frame, full, axis);
  const Operand x = axis == 0 ? full_operand(frame, given) : given;
  py::dict extra;
  extra["axes"] = Shape{held_axis(x, axis)};
  add_held_layer(frame, frame.name(), activation_record("softmax", x, x.shape, extra), {x.name}, x.shape, full);
}

// x · relu6(x + 3) / 6, spelled out for float32; other types keep one "swish".
void import_hard_swish(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  const py::object datatype = x.node["datatype"];
  if (!np_call("dtype", datatype).equal(dtype("float32"))) {
    py::dict extra;
    extra["hard"] = 1;
    extra["beta"] = 1;
    add_layer_shaped_like(frame, frame.name(), activation_record("swish", x, x.shape, extra), {x.name}, x);
    return;
  }
  const std::string n = frame.name();
  const auto step = [&](const std::string& name, const char* op, const std::string& first,
                        const std::optional<std::string>& second) {
    py::dict record;
    record["op"] = op;
    record["x"] = first;
    if (second) record["y"] = *second;
    record["output_shape"] = x.shape;
    record["format"] = x.node["format"];
    record["datatype"] = datatype;
    add_layer_shaped_like(frame, name, record, second ? Names{first, *second} : Names{first}, x);
  };
  add_layer(frame, n + "_zq_3", scalar_constant(3.0, datatype), {});
  step(n + "_zq_plus_3", "add", x.name, n + "_zq_3");
  step(n + "_zq_relu6", "relu6", n + "_zq_plus_3", std::nullopt);
  add_layer(frame, n + "_zq_6", scalar_constant(6.0, datatype), {});
  step(n + "_zq_div6", "div", n + "_zq_relu6", n + "_zq_6");
  step(n, "mul", x.name, n + "_zq_div6");
}

// Quantized forms: the output's scale and zero point (inputs 3 and 4) on the
// node, which reads its input with the input's (inputs 1 and 2).
void add_quantized_activation(const NodeFrame& frame, py::dict record, const Operand& given, bool five_dim_rule) {
  add_quantization(frame, record, 3, 4);
  const Operand x = read_with(frame, given, 0, reading_pair(frame, 1, 2));
  record["x"] = x.name;
  if (five_dim_rule) {
    frame.emit(record, {x.name});
  } else {
    add_layer_shaped_like(frame, frame.name(), record, {x.name}, x);
  }
}

void import_qlinear_leaky_relu(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  py::dict extra;
  extra["alpha"] = frame.float_attribute("alpha", 0.01);
  add_quantized_activation(frame, activation_record("leaky_relu", x, x.shape, extra), x, false);
}

void import_qlinear_sigmoid(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  add_quantized_activation(frame, activation_record("sigmoid", x, NodeFrame::full_shape(x)), x, true);
}

}  // namespace

void bind_activation_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names,
                {{"LeakyRelu", &requiring<1, import_leaky_relu>},
                 {"Softmax", &requiring<1, import_softmax>},
                 {"TFL_HARD_SWISH", &requiring<1, import_hard_swish>},
                 {"QLinearLeakyRelu", &requiring<5, import_qlinear_leaky_relu>},
                 {"QLinearSigmoid", &requiring<5, import_qlinear_sigmoid>}});
}

}  // namespace zk::onnx_reader
