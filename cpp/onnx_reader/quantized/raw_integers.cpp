#include "onnx_reader/quantized/raw_integers.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"

namespace zk::onnx_reader {

const std::unordered_map<std::string, RawReading>& raw_integer_readers() {
  // Cast moves them to their own type only: its handler refuses another.
  static const std::unordered_map<std::string, RawReading> table{
      {"Identity", RawReading::moves},
      {"Cast", RawReading::moves},
      {"Reshape", RawReading::moves},
      {"Flatten", RawReading::moves},
      {"Squeeze", RawReading::moves},
      {"Unsqueeze", RawReading::moves},
      {"Transpose", RawReading::moves},
      {"MaxPool", RawReading::moves},
      {"Pad", RawReading::moves},
      {"Slice", RawReading::moves},
      {"Split", RawReading::moves},
      {"Gather", RawReading::moves},
      {"Resize", RawReading::moves},
      {"Expand", RawReading::moves},
      {"Concat", RawReading::joins},
      {"Shape", RawReading::shape},
      {"DequantizeLinear", RawReading::reads},
      {"QLinearConv", RawReading::reads},
      {"QLinearMatMul", RawReading::reads},
      {"QGemm", RawReading::reads},
      {"QLinearAdd", RawReading::reads},
      {"QLinearMul", RawReading::reads},
      {"QLinearConcat", RawReading::reads},
      {"QLinearAveragePool", RawReading::reads},
      {"QLinearGlobalAveragePool", RawReading::reads},
      {"QLinearLeakyRelu", RawReading::reads},
      {"QLinearSigmoid", RawReading::reads}};
  return table;
}

bool raw_integer_type(const py::handle& datatype) {
  const auto given = py::reinterpret_borrow<py::object>(datatype);
  for (const char* name : {"int8", "uint8", "int16", "uint16"}) {
    if (given.equal(dtype(name))) return true;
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

std::optional<std::string> RawIntegers::pair_reading_after(const NodeList& nodes, const std::string& tensor) {
  if (readers_.empty()) {
    for (size_t position = 0; position < nodes.size(); ++position) {
      for (const std::string& input : nodes.inputs[position]) readers_[input].push_back(position);
    }
  }
  std::vector<std::string> open{tensor};
  std::unordered_set<std::string> seen{tensor};
  while (!open.empty()) {
    const std::string next = open.back();
    open.pop_back();
    for (const size_t position : readers_[next]) {
      const std::string& op_type = nodes.op_types[position];
      const Names& outputs = nodes.outputs[position];
      const auto reading = raw_integer_readers().find(op_type);
      if (reading != raw_integer_readers().end() && reading->second == RawReading::reads) {
        return op_type + " " + (outputs.empty() ? std::string() : outputs.front());
      }
      for (const std::string& output : outputs) {
        if (seen.insert(output).second) open.push_back(output);
      }
    }
  }
  return std::nullopt;
}

void RawIntegers::check_reader(const NodeList& nodes, size_t position, const std::string& prefix) {
  const std::string& op_type = nodes.op_types[position];
  if (raw_integer_readers().count(op_type)) return;
  for (const std::string& tensor : nodes.inputs[position]) {
    if (!holds(tensor)) continue;
    for (const std::string& output : nodes.outputs[position]) {
      const auto reading = pair_reading_after(nodes, output);
      if (!reading) continue;
      raise_value_error(prefix + op_type + " reads its input " + tensor +
                        ", integers of a model input that carry no scale, and " + *reading +
                        " reads what it computes with a scale and zero point; only layers that move or join such "
                        "integers may come before that reading");
    }
  }
}

void RawIntegers::note_outputs(const NodeList& nodes, size_t position) {
  const auto reading = raw_integer_readers().find(nodes.op_types[position]);
  if (reading == raw_integer_readers().end() ||
      (reading->second != RawReading::moves && reading->second != RawReading::joins)) {
    return;
  }
  const Names& inputs = nodes.inputs[position];
  if (std::none_of(inputs.begin(), inputs.end(), [&](const std::string& input) { return holds(input); })) return;
  tensors_.insert(nodes.outputs[position].begin(), nodes.outputs[position].end());
}

}  // namespace zk::onnx_reader
