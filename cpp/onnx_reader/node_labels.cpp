/*
 * Builds the text lines use to name an ONNX node from its own name, its first named output and,
 * where asked, its op type; a node with no name falls back to that output, and an output equal to
 * the name is not repeated.
 */
#include "onnx_reader/node_labels.h"

namespace zk::onnx_reader {

std::string model_node_name(const py::handle& onnx_node) {
  const py::object name = onnx_node.attr("name");
  // A bytes name is decoded as UTF-8 with backslashreplace, so bytes that are not valid UTF-8
  // become \xNN escapes instead of raising.
  if (py::isinstance<py::bytes>(name)) return py::str(name.attr("decode")("utf-8", "backslashreplace"));
  return py::str(name);
}

std::string first_named_output(const py::handle& onnx_node) {
  for (const auto& output : onnx_node.attr("output")) {
    std::string name = py::str(output);
    if (!name.empty()) return name;
  }
  return "";
}

std::string node_label(const std::string& name, const std::string& output) {
  if (name.empty()) return output;
  // For example ("pad_y", "y") gives "pad_y (output y)", ("", "y") gives "y" and ("y", "y") gives
  // "y".
  if (output.empty() || output == name) return name;
  return name + " (output " + output + ")";
}

std::string node_label(const py::handle& onnx_node) {
  return node_label(model_node_name(onnx_node), first_named_output(onnx_node));
}

std::string node_label(const std::string& name, const std::string& output, const std::string& op_type) {
  // For example ("", "y", "Mul") gives "y (Mul)" and ("mul_1", "y", "Mul") gives "mul_1 (Mul,
  // output y)".
  if (name.empty() || output.empty() || output == name) return node_label(name, output) + " (" + op_type + ")";
  return name + " (" + op_type + ", output " + output + ")";
}

std::string node_label_with_op(const py::handle& onnx_node) {
  return node_label(model_node_name(onnx_node), first_named_output(onnx_node),
                    onnx_node.attr("op_type").cast<std::string>());
}

}  // namespace zk::onnx_reader
