// Reshape, Flatten, Squeeze and Unsqueeze: one "reshape" node each, differing
// only in how the output shape is found. The target and axes inputs are read
// for their values and get no edge.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/improper_reshape.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

using importing::checked_multiply;

// How a shape of more than four dimensions is held: by the 5-D rule, by the
// rule only when its first is 1 (else as it is), or as it is.
enum class LongShape { kRule, kRuleWhenItFits, kKept };

// What besides the shape sets the nodes apart: Reshape and Flatten pass on
// whatever quantization their input has, Squeeze and Unsqueeze that of
// quantized integers only.
struct ReshapeKind {
  LongShape long_shape;
  bool any_quantization;
};
constexpr ReshapeKind kReshape{LongShape::kRule, true}, kFlatten{LongShape::kKept, true},
    kPlain{LongShape::kRuleWhenItFits, false};

bool follows_rule(LongShape kind, const Shape& shape) {
  if (kind == LongShape::kRuleWhenItFits) return shape.size() <= 4 || shape.front() == 1;
  return kind == LongShape::kRule;
}

void add_reshape(const NodeFrame& frame, const Operand& input, const Shape& output_shape, ReshapeKind kind) {
  py::dict record = reshape_record(input.name, input.node["datatype"], output_shape);
  if (!kind.any_quantization) carry_quantization(input, record);
  const Record node = follows_rule(kind.long_shape, output_shape)
                          ? frame.emit(record, {input.name}, NodeFrame::Rank::kOwn)
                          : add_node_as_is(frame, frame.name(), record, {input.name});
  if (kind.any_quantization) pass_quantization(input, node);
  follow_quantized_axis(frame, input, node, [&](int64_t axis) {
    return reshaped_axis(NodeFrame::full_shape(input), output_shape, axis);
  });
  if (input.known()) store_value(node, reshape(full_value(input), output_shape));
}

// Squeeze and Unsqueeze axes: the second input's value, replaced by an "axes" attribute.
Shape axes_of(const NodeFrame& frame) {
  Shape axes = frame.optional_input(1) ? importing::known_ints(frame.known_operand(1, "axes").node) : Shape{};
  if (const auto attribute = frame.ints_attribute("axes")) axes = *attribute;
  return axes;
}

// Sorted, each counted once, a negative one from the end of `rank` dimensions.
Shape sorted_axes(Shape axes, size_t rank) {
  for (int64_t& axis : axes) axis = importing::normalized_axis(axis, rank);
  std::sort(axes.begin(), axes.end());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  return axes;
}

// A 0 copies the input's size at its place (unless allowzero keeps it 0); the
// last -1 takes what the other sizes leave. Open sizes (-1) of the input count
// as unknown on both sides, so a -1 of the target can stand for them; where
// both counts are known they must be equal.
void import_reshape(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape input_shape = NodeFrame::full_shape(input);
  const Shape target = importing::known_ints(frame.known_operand(1, "shape").node);
  const bool allow_zero = frame.int_attribute("allowzero", 0) != 0;
  Shape output_shape = target;
  for (size_t i = 0; i < target.size(); ++i) {
    if (target[i] != 0 || allow_zero) continue;
    if (i >= input_shape.size()) {
      raise_index_error(frame.described() + ": shape entry " + std::to_string(i) + " is 0 (the input's size there), " +
                        "but the input has " + std::to_string(input_shape.size()) + " dimensions");
    }
    output_shape[i] = input_shape[i];
  }
  const int64_t input_volume = importing::volume(input_shape, [](int64_t size) { return size != -1; });
  const int64_t target_volume = importing::volume(output_shape, [](int64_t size) { return size > 0; });
  if (target_volume == 0 || input_volume % target_volume != 0) {
    importing::raise_improper_reshape(input_shape, target, output_shape);
  }
  const auto inferred = std::find(target.rbegin(), target.rend(), int64_t{-1});
  if (inferred != target.rend()) output_shape[target.rend() - inferred - 1] = input_volume / target_volume;
  const auto input_count = importing::known_volume(input_shape);
  const auto output_count = importing::known_volume(output_shape);
  if (input_count && output_count && *input_count != *output_count) {
    importing::raise_improper_reshape(input_shape, target, output_shape);
  }
  add_reshape(frame, input, output_shape, kReshape);
}

// An open size (-1) before or after the axis leaves that product open.
void import_flatten(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape input_shape = NodeFrame::full_shape(input);
  const auto rank = static_cast<int64_t>(input_shape.size());
  const int64_t given = frame.int_attribute("axis", 1);
  const int64_t axis = given < 0 ? given + rank : given;
  if (axis < 0 || axis > rank) {
    raise_index_error(frame.described() + ": axis " + std::to_string(given) + " is outside [" + std::to_string(-rank) +
                      ", " + std::to_string(rank) + "] for its input of " + std::to_string(rank) + " dimensions");
  }
  const auto product = [](auto begin, auto end) {
    if (std::find(begin, end, int64_t{-1}) != end) return int64_t{-1};
    int64_t volume = 1;
    for (auto size = begin; size != end; ++size) volume = checked_multiply(volume, *size);
    return volume;
  };
  const auto split = input_shape.begin() + axis;
  add_reshape(frame, input, {product(input_shape.begin(), split), product(split, input_shape.end())}, kFlatten);
}

// Without axes every size-1 dimension goes.
void import_squeeze(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape input_shape = NodeFrame::full_shape(input);
  Shape axes = axes_of(frame);
  if (axes.empty()) {
    for (size_t i = 0; i < input_shape.size(); ++i) {
      if (input_shape[i] == 1) axes.push_back(static_cast<int64_t>(i));
    }
  }
  Shape output_shape = input_shape;
  const Shape removed = sorted_axes(axes, input_shape.size());
  for (auto axis = removed.rbegin(); axis != removed.rend(); ++axis) output_shape.erase(output_shape.begin() + *axis);
  add_reshape(frame, input, output_shape, kPlain);
}

// A scalar unsqueezed at 0 keeps its shape: the importer holds scalars as vectors of one.
void import_unsqueeze(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape given = axes_of(frame);
  const bool scalar = frame.importer().holds_scalar(input.name);
  const Shape input_shape = scalar ? Shape{} : NodeFrame::full_shape(input);
  const Shape axes = sorted_axes(given, input_shape.size() + given.size());
  if (axes.size() != given.size()) raise_value_error("Unsqueeze " + frame.label() + " names an axis twice");
  // A tensor of no dims stored without its value holds none (onnxruntime refuses it).
  if (scalar && input.known() && py::array(input.value()).size() != 1) {
    raise_node_error(frame, "its input " + input.name + " is a tensor of no dims holding " +
                                std::to_string(py::array(input.value()).size()) + " values, not one");
  }
  Shape output_shape = input_shape;
  for (const int64_t axis : axes) output_shape.insert(output_shape.begin() + axis, 1);
  add_reshape(frame, input, output_shape, kPlain);
}

}  // namespace

void bind_reshaping_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Reshape", &import_reshape}, {"Flatten", &import_flatten},
                             {"Squeeze", &import_squeeze}, {"Unsqueeze", &import_unsqueeze}});
}

}  // namespace zk::onnx_reader
