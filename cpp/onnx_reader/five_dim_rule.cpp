/*
 * Keeps operands of more than four dimensions away from handlers that cannot take them. Before a
 * handler runs, require_four_dims refuses such an input unless the op_type is in a fixed set.
 * After a node is emitted, apply_five_dim_rule refuses a rank-above-four output whose first
 * dimension is not 1. Otherwise it drops that leading 1 and keeps the uncut shape as base_shape,
 * so that later checks still see the full rank.
 */
#include <set>

#include "core/array.h"
#include "core/errors.h"
#include "importing/shape_math.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/node_labels.h"

namespace zk::onnx_reader {
namespace {

// The operators whose handlers compute with an operand's full shape and keep
// their own axes and bounds in step with the shapes the rule cuts, and those
// that refuse any rank but theirs by name.
const std::set<std::string>& reading_five_dims() {
  // The set is allocated once and never freed, so it stays valid through program exit.
  static const auto* ops = new std::set<std::string>{
      "Add", "Sub", "Mul", "Div", "Pow", "Exp", "Log", "Relu", "Sigmoid", "Tanh", "Concat", "Split", "Slice",
      "Transpose", "Reshape", "Squeeze", "Unsqueeze", "Flatten", "Identity", "Expand", "Shape", "Cast", "Mod",
      "Constant", "ConstantOfShape", "QuantizeLinear", "DequantizeLinear", "LeakyRelu", "QLinearAdd", "QLinearMul",
      "QLinearSigmoid", "QLinearConcat", "Clip", "TFL_HARD_SWISH", "QLinearLeakyRelu", "Softmax", "ReduceMean", "Pad",
      "Gather", "MatMul", "QLinearMatMul",
      "Conv", "ConvTranspose", "QLinearConv", "AveragePool", "MaxPool", "GlobalAveragePool", "QLinearAveragePool",
      "QLinearGlobalAveragePool", "GRU"};
  return *ops;
}

}  // namespace

void require_four_dims(const ONNXImporter& importer, const py::handle& onnx_node) {
  const std::string op_type = onnx_node.attr("op_type").cast<std::string>();
  if (reading_five_dims().count(op_type) != 0) return;
  const Graph nodes = importer.graph();
  for (const auto& input : onnx_node.attr("input")) {
    const std::string name = input.cast<std::string>();
    if (name.empty() || !nodes.has(name)) continue;
    const Record operand = nodes.node(name);
    // base_shape, where present, is the shape before a leading 1 was dropped, so an operand of
    // [1,2,3,4,5] held as [2,3,4,5] is still refused.
    const Shape shape = operand.has("base_shape") ? operand.ints("base_shape") : operand.output_shape();
    if (shape.size() <= 4) continue;
    const std::string label = node_label(onnx_node);
    raise_value_error("Node " + (label.empty() ? op_type : label) + ": " + op_type + " of " +
                      std::to_string(shape.size()) + "-D data (" + name + " " + importing::shape_text(shape) +
                      ") does not convert");
  }
}

void raise_five_dim_error(const std::string& label, const std::string& why) {
  const std::string message = "Unable to handle, 5-dim layer " + label + ", please trim the model before this node.";
  if (why.empty()) raise_value_error(message);
  raise_noted_value_error(message, why);
}

Shape held_shape(const Shape& shape) {
  // Drops one leading 1 only. [1,2,3,4,5] becomes [2,3,4,5] and [1,1,2,3,4,5] becomes [1,2,3,4,5],
  // while [2,1,3,4,5] and any shape of rank four or less stay unchanged.
  if (shape.size() <= 4 || shape.front() != 1) return shape;
  return Shape(shape.begin() + 1, shape.end());
}

void hold_without_leading_one(const Record& node) {
  const Shape shape = node.output_shape();
  const Shape new_shape = held_shape(shape);
  if (new_shape == shape) return;
  // The original shape is kept so that full_shape and require_four_dims can recover the rank the
  // node really has.
  node.set("base_shape", shape);
  node.set("output_shape", new_shape);
  // Stores a copy of the reshaped values, so the record holds its own array rather than a view of
  // the previous one.
  if (node.has("np_tensor")) node.set("np_tensor", np_call("copy", reshape(node["np_tensor"], new_shape)));
}

void apply_five_dim_rule(const Record& node, const std::string& label) {
  const Shape shape = node.output_shape();
  if (shape.size() > 4 && shape.front() != 1) raise_five_dim_error(label);
  hold_without_leading_one(node);
}

}  // namespace zk::onnx_reader
