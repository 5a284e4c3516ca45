// Identity clones its producer under the output's name (a model input it reads
// through a reshape); Expand multiplies its input by a constant of ones in the
// target shape, which broadcasts to the shape Expand gives. Both only move
// their input's integers, which keep its scale and zero point.
#include "core/array.h"
#include "importing/binary_shape.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

void import_identity(const NodeFrame& frame) { read_as_operand(frame, frame.operand(0)); }

void import_expand(const NodeFrame& frame) {
  const Operand x = frame.operand(0);
  const Shape target = importing::known_ints(frame.known_operand(1, "shape").node);
  const py::object datatype = x.node["datatype"];
  require_fillable(frame, target);
  const Shape input_shape = NodeFrame::full_shape(x);
  // A known input is multiplied here; the writer checks the layer of one computed at run time.
  if (x.known() && !broadcast_shape(input_shape, target)) {
    raise_node_error(frame, "its input " + x.name + " of shape " + importing::shape_text(input_shape) +
                                " does not broadcast with the shape " + importing::shape_text(target));
  }
  const std::string ones_name = frame.name() + "_zq_ones";
  py::dict ones;
  ones["op"] = "constant";
  ones["datatype"] = datatype;
  ones["format"] = "none";
  ones["output_shape"] = target;
  const py::object values = np_call("ones", target, datatype);
  ones["np_tensor"] = values;
  frame.emit(ones_name, ones, {});

  const Shape output_shape = calc_binary_shape(input_shape, target);
  py::dict product;
  product["op"] = "mul";
  product["x"] = x.name;
  product["y"] = ones_name;
  product["datatype"] = datatype;
  product["format"] = x.node["format"];
  product["output_shape"] = output_shape;
  carry_quantization(x, product);
  const Record node = frame.emit(product, {x.name, ones_name});
  // Broadcasting adds axes in front: each axis of the input keeps its size or grows from 1.
  const auto added = static_cast<int64_t>(output_shape.size() - input_shape.size());
  follow_quantized_axis(frame, x, node, [&](int64_t axis) { return axis + added; });
  if (x.known() && frame.importer().folding_budget().can_fold(output_shape)) {
    store_value(node, np_call("multiply", full_value(x), values));
  }
}

}  // namespace

void bind_identity_expand_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Identity", &import_identity}, {"Expand", &import_expand}});
}

}  // namespace zk::onnx_reader
