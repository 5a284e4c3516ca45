// Element-wise operators of one and of two operands. Only a sum of two known
// operands is computed at import time.
#include "core/array.h"
#include "importing/folding.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {

// Emits a node that keeps x's data type, layout and full shape, with a single edge from x. The op
// name is passed in, so any unary op string works here, including one sent from Python through the
// binding below.
void import_unary(const NodeFrame& frame, const std::string& op) {
  const Operand x = frame.operand(0);
  py::dict record;
  record["op"] = op;
  record["x"] = x.name;
  record["datatype"] = x.node["datatype"];
  record["format"] = x.node["format"];
  record["output_shape"] = NodeFrame::full_shape(x);
  frame.emit(record, {x.name});
}

// The broadcast shape and the layout binary_format gives it.
void import_binary(const NodeFrame& frame, const std::string& op) {
  const Operand x = frame.operand(0);
  const Operand y = frame.operand(1);
  const Shape output_shape = broadcast_operands(frame, x, y);
  py::dict record;
  record["op"] = op;
  record["x"] = x.name;
  record["y"] = y.name;
  // The type is read from x alone; nothing here compares it with y's type.
  record["datatype"] = x.node["datatype"];
  record["format"] = binary_format(x, y, output_shape);
  record["output_shape"] = output_shape;
  // Edges run from both x and y, in that order, even when both are constants whose sum is folded
  // below.
  const Record node = frame.emit(record, {x.name, y.name});
  // Only add is folded, and only when both operands are known and the importer's folding budget
  // accepts the output shape. Otherwise the node has no stored value and is computed at run time.
  if (op != "add" || !x.known() || !y.known() || !frame.importer().folding_budget().can_fold(output_shape)) return;
  // The sum takes the node's stored shape, which the 5-D rule may have cut.
  node.set("np_tensor", reshape(np_call("add", x.value(), y.value()), node.output_shape()));
}

namespace {

void import_add(const NodeFrame& frame) { import_binary(frame, "add"); }
void import_sub(const NodeFrame& frame) { import_binary(frame, "sub"); }
void import_mul(const NodeFrame& frame) { import_binary(frame, "mul"); }
void import_div(const NodeFrame& frame) { import_binary(frame, "div"); }
void import_pow(const NodeFrame& frame) { import_binary(frame, "pow"); }
void import_exp(const NodeFrame& frame) { import_unary(frame, "exp"); }
void import_log(const NodeFrame& frame) { import_unary(frame, "log"); }
void import_relu(const NodeFrame& frame) { import_unary(frame, "relu"); }
void import_sigmoid(const NodeFrame& frame) { import_unary(frame, "sigmoid"); }
void import_tanh(const NodeFrame& frame) { import_unary(frame, "tanh"); }

}  // namespace

void bind_elementwise_handlers(ImporterClass& cls, HandlerNames& names) {
  // Exposed on the importer so that Python code can emit a node under any op name, beyond the ten
  // operators bound below.
  cls.def("import_unary", [](const ONNXImporter& importer, py::object node, const std::string& op) {
    import_unary(NodeFrame(importer, std::move(node)), op);
  }, py::arg("node"), py::arg("op"));
  cls.def("import_binary", [](const ONNXImporter& importer, py::object node, const std::string& op) {
    import_binary(NodeFrame(importer, std::move(node)), op);
  }, py::arg("node"), py::arg("op"));
  // Each ONNX operator name maps to a wrapper that passes its lowercase op name.
  bind_handlers(cls, names, {{"Add", &import_add}, {"Sub", &import_sub}, {"Mul", &import_mul},
                             {"Div", &import_div}, {"Pow", &import_pow}, {"Exp", &import_exp},
                             {"Log", &import_log}, {"Relu", &import_relu}, {"Sigmoid", &import_sigmoid},
                             {"Tanh", &import_tanh}});
}

}  // namespace zk::onnx_reader
