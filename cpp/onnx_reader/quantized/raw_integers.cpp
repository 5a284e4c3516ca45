#include "onnx_reader/quantized/raw_integers.h"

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

void RawIntegers::start(const Graph& nodes, const py::handle& onnx_graph) {
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    if (node.op() == "external" && node.has("datatype")) note_input(name, node["datatype"]);
  }
  for (const auto& onnx_node : onnx_graph.attr("node")) {
    Reader reader{py::str(onnx_node.attr("op_type")), {}};
    for (const auto& output : onnx_node.attr("output")) reader.outputs.push_back(py::str(output));
    for (const auto& input : onnx_node.attr("input")) readers_[py::str(input)].push_back(nodes_.size());
    nodes_.push_back(std::move(reader));
  }
}

void RawIntegers::note_input(const std::string& name, const py::handle& datatype) {
  if (raw_integer_type(datatype)) tensors_.insert(name);
}

std::optional<std::string> RawIntegers::pair_reading_after(const std::string& tensor) {
  std::vector<std::string> open{tensor};
  std::unordered_set<std::string> seen{tensor};
  while (!open.empty()) {
    const std::string next = open.back();
    open.pop_back();
    for (const size_t index : readers_[next]) {
      const Reader& reader = nodes_[index];
      const auto reading = raw_integer_readers().find(reader.op_type);
      if (reading != raw_integer_readers().end() && reading->second == RawReading::reads) {
        return reader.op_type + " " + (reader.outputs.empty() ? std::string() : reader.outputs.front());
      }
      for (const std::string& output : reader.outputs) {
        if (seen.insert(output).second) open.push_back(output);
      }
    }
  }
  return std::nullopt;
}

void RawIntegers::check_reader(const py::handle& onnx_node, const std::string& prefix) {
  const std::string op_type = py::str(onnx_node.attr("op_type"));
  if (raw_integer_readers().count(op_type)) return;
  for (const auto& input : onnx_node.attr("input")) {
    const std::string tensor = py::str(input);
    if (!holds(tensor)) continue;
    for (const auto& output : onnx_node.attr("output")) {
      const auto reading = pair_reading_after(py::str(output));
      if (!reading) continue;
      raise_value_error(prefix + op_type + " reads its input " + tensor +
                        ", integers of a model input that carry no scale, and " + *reading +
                        " reads what it computes with a scale and zero point; only layers that move or join such "
                        "integers may come before that reading");
    }
  }
}

void RawIntegers::note_outputs(const py::handle& onnx_node) {
  const auto reading = raw_integer_readers().find(py::str(onnx_node.attr("op_type")));
  if (reading == raw_integer_readers().end() ||
      (reading->second != RawReading::moves && reading->second != RawReading::joins)) {
    return;
  }
  bool raw = false;
  for (const auto& input : onnx_node.attr("input")) raw = raw || holds(py::str(input));
  if (!raw) return;
  for (const auto& output : onnx_node.attr("output")) tensors_.insert(py::str(output));
}

}  // namespace zk::onnx_reader
