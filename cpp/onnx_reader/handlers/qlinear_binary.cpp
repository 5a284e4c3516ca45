// QLinearAdd and QLinearMul: the float "add" and "mul" with the output's scale
// and zero point, each operand read with its own; the layout is the one
// binary_format gives, whichever operand comes first.
#include <string>

#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"

namespace zk::onnx_reader {
namespace {

void import_qlinear_binary(const NodeFrame& frame, const char* op) {
  const Shape shape = broadcast_operands(frame, frame.operand(0), frame.operand(3));
  const Operand a = read_input(frame, 0, 1, 2);
  const Operand b = read_input(frame, 3, 4, 5);
  py::dict record;
  record["op"] = op;
  record["x"] = a.name;
  record["y"] = b.name;
  record["datatype"] = a.node.op() == "constant" ? b.node["datatype"] : a.node["datatype"];
  record["format"] = binary_format(a, b, shape);
  record["output_shape"] = shape;
  add_quantization(frame, record, 6, 7);
  frame.emit(record, {a.name, b.name});
}

void import_qlinear_add(const NodeFrame& frame) { import_qlinear_binary(frame, "add"); }

void import_qlinear_mul(const NodeFrame& frame) { import_qlinear_binary(frame, "mul"); }

}  // namespace

void bind_qlinear_binary_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"QLinearAdd", &requiring<8, import_qlinear_add>}, {"QLinearMul", &requiring<8, import_qlinear_mul>}});
}

}  // namespace zk::onnx_reader
