// Steps the layer and quantized handler families share: nodes added without the
// 5-D rule, values read from constant inputs, quantization annotations, spatial
// attribute pairs and small constants.
#pragma once

#include <optional>
#include <string>

#include "core/record.h"
#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// Adds `name` with `record` and an edge from each operand, leaving its shape as it is.
Record add_layer(const NodeFrame& frame, const std::string& name, const py::dict& record, const Names& operands);

// Adds the layer `name` that computes `record` from `operands` into a value of
// shape `computed`, for a model tensor of shape `full`: held as the 5-D rule
// holds it where it fits (base_shape keeps `full`), as it is otherwise. Where
// `computed` is not that held shape, the layer is "<name>_zq_held" and a reshape
// named `name` holds its value.
Record add_held_layer(const NodeFrame& frame, const std::string& name, py::dict record, const Names& operands,
                      const Shape& computed, const Shape& full);
// add_held_layer for a layer whose value has the shape of its operand `x`.
Record add_layer_shaped_like(const NodeFrame& frame, const std::string& name, const py::dict& record,
                             const Names& operands, const Operand& x);
// The tag of a two-operand result of `shape`: that of the operand whose shape it
// is; where both or neither have it, the one that says something ("nchw" before
// another), so that which operand comes first never decides the layout.
py::object binary_format(const Operand& x, const Operand& y, const Shape& shape);
// The shape the full shapes of two operands broadcast to (an open size yields to
// a known one); ValueError naming the node and both operands where they do not.
Shape broadcast_operands(const NodeFrame& frame, const Operand& x, const Operand& y);
// Whether the 5-D rule cut the operand's leading 1 (its data is held without it).
bool leading_one_cut(const Operand& operand);
// The operand read through a reshape to its full shape ("<node>_zq_full") where
// the 5-D rule cut its leading 1, for a layer that works along that axis; else
// the operand itself.
Operand full_operand(const NodeFrame& frame, const Operand& operand);
// The axis of the operand's held data that is `axis` (not 0 where the 5-D rule
// cut it) of its full shape.
int64_t held_axis(const Operand& operand, int64_t axis);

// ValueError naming the node unless its first `count` inputs are all named.
void require_inputs(const NodeFrame& frame, size_t count);
// The handler `Handler` for nodes that must name their first `count` inputs.
template <size_t count, void (*Handler)(const NodeFrame&)>
void requiring(const NodeFrame& frame) {
  require_inputs(frame, count);
  Handler(frame);
}

// "Node <label>: ", how errors about the node begin.
std::string node_prefix(const NodeFrame& frame);
// ValueError "Node <name>: <what>".
[[noreturn]] void raise_node_error(const NodeFrame& frame, const std::string& what);

// The known value (np_tensor) of the input at `position`; ValueError naming the
// node and `role` when the input is computed at run time.
py::object known_input(const NodeFrame& frame, size_t position, const char* role);

// known_input of a scale or zero point; ValueError naming the node and the
// input where it holds no value.
py::object known_parameter(const NodeFrame& frame, size_t position, const char* role);

// known_parameter of a scale: float32 or float16 (onnxruntime refuses
// float64); ValueError naming the node and the input otherwise.
py::object typed_scale(const NodeFrame& frame, size_t position);
// typed_scale of a scale integers are read with: each entry finite and, unless
// 0, within float32's normal numbers (no file holds others); ValueError naming
// the node and the input otherwise. The scale of a quantized product's constant
// weights reads its entries below float32's normal numbers as 0 where they
// weigh nothing (weight_scale_read_as_zero).
py::object known_scale(const NodeFrame& frame, size_t position);

// The input's known value as integers (pad amounts, axes, sizes).
Shape known_input_ints(const NodeFrame& frame, size_t position, const char* role);

// A layer that only moves its input's values (a pad, a max pool, a slice)
// holds quantized integers on its input's grid: the record takes the input's
// quant_scale, zero_point and quant_axis where the input holds integers with them.
void carry_quantization(const Operand& input, const py::dict& record);

// A quantized product's bias (the model's `given`): the product of the scales
// at `input_scale` and `weight_scale`, zero points of the bias's own element
// type, axis 0. ValueError naming the node and `given` where no file holds
// that product (past float32, or below its normal numbers).
void annotate_bias(const NodeFrame& frame, const Record& bias, size_t input_scale, size_t weight_scale,
                   const std::string& given);
// Where the file's product reads `input` and `weight` with other scales than
// the node's (a scale of 0 is written as 1, a negative one as its magnitude
// over mirrored integers): a copy of `bias` times the ratio of the two
// products (-1, 0 or 1 in each entry) under "<node>_zq_bias", annotated with
// the file's product of scales. Nothing where the products are the same.
// ValueError naming the node and the bias where it is computed at run time then.
std::optional<std::string> rescaled_bias(const NodeFrame& frame, const std::string& bias, size_t input_scale,
                                         size_t weight_scale, const Record& input, const Record& weight);
// ValueError naming the node and the scale at `position` of its output where
// `scale` holds 0, a negative value, one that is not finite or one below
// float32's normal numbers.
void require_output_scale(const NodeFrame& frame, size_t position, const py::handle& scale);
// quant_scale, zero_point and quant_axis 0, in that order, on a record about to
// be added, from the values of the inputs at `scale` and `zero_point`.
void add_quantization(const NodeFrame& frame, py::dict& record, size_t scale, size_t zero_point);

// Writes the entries of the ints attribute `key` by position into `pair`;
// ValueError naming the node when it has more than two.
void read_pair(const NodeFrame& frame, const char* key, Shape& pair);
// "pads" [top, left, bottom, right] into head and tail; at most four entries.
void read_pads(const NodeFrame& frame, Shape& head, Shape& tail);
// Every entry at least `lowest`; ValueError naming the node and attribute otherwise.
void require_at_least(const NodeFrame& frame, const char* key, const Shape& values, int64_t lowest);

// The shape of an operand that must have `rank` entries (in its full shape).
Shape shape_of_rank(const NodeFrame& frame, const Operand& operand, size_t rank);
// ValueError naming the node when `bytes` more would take what the import
// computes past its budget; `what` says what would hold them.
void require_import_memory(const NodeFrame& frame, int64_t bytes, const std::string& what);

// A "constant" record holding `value` (format "none", its own shape).
py::dict constant_record(const py::handle& value, const py::handle& datatype);
// A "reshape" record of `input` to `out` (format "none").
py::dict reshape_record(const std::string& input, const py::handle& datatype, const Shape& out);
// A one-element constant of `datatype` holding `number`.
py::dict scalar_constant(double number, const py::handle& datatype);

// The float32 element type as records carry it.
py::object float32();

}  // namespace zk::onnx_reader
