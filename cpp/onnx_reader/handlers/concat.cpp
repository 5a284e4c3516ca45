// Concat joins its inputs along one axis; every input it keeps is linked, and
// the result is folded when every kept input is known.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

// "nchw" or "nhwc" when every input has that tag, else "none".
std::string joined_tag(const std::vector<Operand>& inputs) {
  for (const char* tag : {"nchw", "nhwc"}) {
    if (std::all_of(inputs.begin(), inputs.end(), [&](const Operand& input) { return input.node.text("format") == tag; })) {
      return tag;
    }
  }
  return "none";
}

// Known or computed at run time: a piece with a 0 in its shape has no values.
bool holds_nothing(const Operand& input) {
  if (input.known()) return py::array(input.value()).size() == 0;
  const Shape shape = NodeFrame::full_shape(input);
  return std::find(shape.begin(), shape.end(), 0) != shape.end();
}

// A piece of no values adds nothing to the result and a file cannot hold it,
// so it is left out; when every piece is one, the empty result is folded (or
// refused as empty by the writer) and carries the mark of an empty list that
// one of them holds.
std::vector<Operand> kept_pieces(const NodeFrame& frame, const std::vector<Operand>& inputs) {
  std::vector<Operand> kept;
  std::copy_if(inputs.begin(), inputs.end(), std::back_inserter(kept), [](const Operand& input) {
    return !holds_nothing(input);
  });
  if (!kept.empty()) return kept;
  for (const Operand& input : inputs) frame.importer().pass_empty_list(input.name, frame.name());
  return inputs;
}

void import_concat(const NodeFrame& frame) {
  std::vector<Operand> inputs;
  std::vector<Shape> shapes;
  for (size_t i = 0; i < frame.input_count(); ++i) {
    inputs.push_back(frame.operand(i));
    shapes.push_back(NodeFrame::full_shape(inputs.back()));
  }
  if (inputs.empty()) raise_index_error(frame.described() + " has no inputs to join");
  const int64_t axis = importing::normalized_axis(frame.int_attribute("axis", 0), shapes.front().size());
  const Shape output_shape = importing::joined_shape(shapes, axis, frame.name());
  inputs = kept_pieces(frame, inputs);
  Names values;
  for (const Operand& input : inputs) values.push_back(input.name);
  py::dict record;
  record["op"] = "concat";
  record["values"] = values;
  record["axis"] = axis;
  record["datatype"] = inputs.front().node["datatype"];
  record["format"] = joined_tag(inputs);
  record["output_shape"] = output_shape;
  const Record node = frame.emit(record, values);
  // The 5-D rule drops the leading 1, which cannot be the axis then.
  if (node.has("base_shape")) {
    if (axis == 0) raise_five_dim_error(frame.name());
    node.set("base_axis", axis);
    node.set("axis", axis - 1);
  }
  // A known input listed many times can join into a very large value.
  const bool known = std::all_of(inputs.begin(), inputs.end(), [](const Operand& input) { return input.known(); });
  if (!known || !frame.importer().folding_budget().can_fold(output_shape)) return;
  py::list parts;
  for (const Operand& input : inputs) parts.append(full_value(input));
  store_value(node, np_call("concatenate", parts, py::arg("axis") = axis));
}

}  // namespace

void bind_concat_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Concat", &import_concat}});
}

}  // namespace zk::onnx_reader
