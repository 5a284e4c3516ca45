// Steps the tensor, shape and constant handlers share: operand values in their
// full shape, values stored in a node's own shape, quantization carried through,
// nodes kept out of the 5-D rule and the bound on what a handler may compute.
#pragma once

#include <functional>
#include <string>

#include "core/record.h"
#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// The operand's value in its full shape: a node that keeps base_shape stores its
// value without the leading 1.
py::object full_value(const Operand& operand);
// Stores `value` as the node's np_tensor in the node's own output_shape (which the
// 5-D rule may have cut) and element type.
void store_value(const Record& node, const py::handle& value);

// A slice the 5-D rule cut (it holds base_shape) keeps its full-rank axes,
// begin, end and strides as base_axes, ... and drops the entry of the leading
// axis, which it takes whole, from each.
void drop_leading_axis(const Record& node);

// Adds the slice `name` of `input` by `record` (its axes, begin, end and strides
// counting the input's full shape), whose full result is `full`. Where the 5-D
// rule cut the input's leading 1, the slice drops that axis too; where the input
// is held whole but the result has a leading 1 to cut, the slice is
// "<name>_zq_held" and a reshape named `name` holds its result.
Record add_slice(const NodeFrame& frame, const std::string& name, py::dict record, const Operand& input,
                 const Shape& full);

// The node carries the operand's quant_scale, zero_point and quant_axis (and the
// mark of a changed axis) when the operand has scales and zero points.
void pass_quantization(const Operand& from, const Record& to);
// Integers quantized along an axis (several scales) stay quantized along that
// dimension wherever the node puts it: `moved` gives the node's full axis for a
// full axis of the operand, or -1 where the dimension does not stay whole (the
// node is then marked as changing that axis).
void follow_quantized_axis(const NodeFrame& frame, const Operand& from, const Record& node,
                           const std::function<int64_t(int64_t)>& moved);
// A slice record (axes, begin, end and optional strides over the full shape)
// that takes part of the axis its integers are quantized along holds the
// scales and zero points of the entries it takes.
void cut_quantization(const Operand& input, const py::dict& slice);
// The axis of `to` that holds dimension `axis` of `from` whole after a reshape
// (the sizes before it multiply to the same count), or -1.
int64_t reshaped_axis(const Shape& from, const Shape& to, int64_t axis);

// Adds the node `name` with `record` and an edge from each operand, leaving its
// shape as it is (the handlers that keep every entry of a long shape).
Record add_node_as_is(const NodeFrame& frame, const std::string& name, const py::dict& record,
                      const Names& operands);

// The node's output is its operand unchanged (Identity, a Cast to the operand's
// own type). A model input keeps its one node under the model's name: the output
// reads it through a reshape to its own shape. Any other operand's node is
// cloned under the output's name, sharing its values and inputs, no edge joining
// the two; with `take_over`, a node that nothing else reads takes the output's
// name instead, so that its consumers stay one.
void read_as_operand(const NodeFrame& frame, const Operand& operand, bool take_over = false);

// A value of `shape` that a handler has to compute: ValueError naming the node
// when it is more than folding may compute.
void require_computable(const NodeFrame& frame, const Shape& shape);
// A shape a handler fills with values (ConstantOfShape, Expand): ValueError
// naming the node when a size is negative or past what a KFM file holds (also
// where another size is 0 and the value holds nothing), then require_computable.
void require_fillable(const NodeFrame& frame, const Shape& shape);

}  // namespace zk::onnx_reader
