#include "onnx_reader/quantized/raw_integers.h"

#include <unordered_map>

#include "core/array.h"
#include "core/errors.h"

namespace zk::onnx_reader {

const std::unordered_map<std::string, RawReading>& raw_integer_readers() {
  // Cast moves them to their own type only: its handler refuses another.
  static const std::unordered_map<std::string, RawReading> table{
      {"Identity", RawReading::moves},         {"Cast", RawReading::moves},
      {"Reshape", RawReading::moves},          {"Flatten", RawReading::moves},
      {"Squeeze", RawReading::moves},          {"Unsqueeze", RawReading::moves},
      {"Transpose", RawReading::moves},        {"MaxPool", RawReading::moves},
      {"Pad", RawReading::moves},              {"Slice", RawReading::moves},
      {"Split", RawReading::moves},            {"Gather", RawReading::moves},
      {"Resize", RawReading::moves},           {"Expand", RawReading::moves},
      {"Concat", RawReading::joins},           {"Shape", RawReading::reads},
      {"DequantizeLinear", RawReading::reads}, {"QLinearConv", RawReading::reads},
      {"QLinearMatMul", RawReading::reads},    {"QGemm", RawReading::reads},
      {"QLinearAdd", RawReading::reads},       {"QLinearMul", RawReading::reads},
      {"QLinearConcat", RawReading::reads},    {"QLinearAveragePool", RawReading::reads},
      {"QLinearGlobalAveragePool", RawReading::reads}, {"QLinearLeakyRelu", RawReading::reads},
      {"QLinearSigmoid", RawReading::reads}};
  return table;
}

bool raw_integer_type(const py::handle& datatype) {
  for (const char* name : {"int8", "uint8", "int16", "uint16"}) {
    if (py::reinterpret_borrow<py::object>(datatype).equal(dtype(name))) return true;
  }
  return false;
}

void RawIntegers::start(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    if (node.op() == "external" && node.has("datatype")) note_input(name, node["datatype"]);
  }
}

void RawIntegers::note_input(const std::string& name, const py::handle& datatype) {
  if (raw_integer_type(datatype)) tensors_.insert(name);
}

void RawIntegers::check_reader(const py::handle& onnx_node, const std::string& prefix) const {
  const std::string op_type = py::str(onnx_node.attr("op_type"));
  if (raw_integer_readers().count(op_type)) return;
  for (const auto& input : onnx_node.attr("input")) {
    const std::string tensor = py::str(input);
    if (!holds(tensor)) continue;
    raise_value_error(prefix + op_type + " reads its input " + tensor +
                      ", integers of a model input that carry no scale; only layers that move or join them, "
                      "a DequantizeLinear or a quantized operator read those");
  }
}

void RawIntegers::note_outputs(const py::handle& onnx_node) {
  const auto reading = raw_integer_readers().find(py::str(onnx_node.attr("op_type")));
  if (reading == raw_integer_readers().end() || reading->second == RawReading::reads) return;
  bool raw = false;
  for (const auto& input : onnx_node.attr("input")) raw = raw || holds(py::str(input));
  if (!raw) return;
  for (const auto& output : onnx_node.attr("output")) tensors_.insert(py::str(output));
}

}  // namespace zk::onnx_reader
