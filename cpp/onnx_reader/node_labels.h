// How lines name an ONNX node: by the name the model gives it, with the output
// the line is about where that differs ("pad_y (output y)"); by that output
// alone where the node has no name. The import graph keeps tensor names.
#pragma once

#include <string>

#include "core/python.h"

namespace zk::onnx_reader {

// The node's own name; "" when it has none. A name that is not UTF-8 text keeps
// its other bytes as escapes: a line still shows it, nothing else reads it.
std::string model_node_name(const py::handle& onnx_node);

// The node's first output with a name; "" when none has one.
std::string first_named_output(const py::handle& onnx_node);

// The node `name` as lines name it when they speak of its `output`.
std::string node_label(const std::string& name, const std::string& output);

// The node itself: its name with its first named output.
std::string node_label(const py::handle& onnx_node);

// The node with its operator, where a line names it among others: "y (Mul)",
// "mul_1 (Mul, output y)".
std::string node_label(const std::string& name, const std::string& output, const std::string& op_type);
std::string node_label_with_op(const py::handle& onnx_node);

}  // namespace zk::onnx_reader
