/*
 * Helpers the tensor, shape and constant handlers share for adding nodes and keeping their values,
 * bounds and quantization consistent with the 5-D rule, under which a node holding base_shape
 * keeps its data without the leading 1. full_value and store_value convert between an operand's
 * full shape and a node's own output_shape. A slice record is built over full-shape bounds:
 * cut_quantization trims its scales first, then add_slice emits it and drop_leading_axis rewrites
 * the bounds when the emitted node holds base_shape. read_as_operand makes an output the same
 * tensor as its operand by a reshape, a relabel or a clone.
 */
#include "onnx_reader/handlers/tensor_steps.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "importing/graph_edits.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/quantized_moves.h"

namespace zk::onnx_reader {

py::object full_value(const Operand& operand) {
  if (!operand.node.has("base_shape")) return operand.value();
  return reshape(operand.value(), operand.node.ints("base_shape"));
}

void store_value(const Record& node, const py::handle& value) {
  // A value of the node's type is not copied: a reshape or a cast to the same
  // type stays a view of memory already held.
  const py::object typed = as_array(value).attr("astype")(node["datatype"], py::arg("copy") = false);
  node.set("np_tensor", reshape(typed, node.output_shape()));
}

// Each rewritten key keeps its full-rank list as base_<key>; axes [0,1,2,3,4] with begin
// [0,0,2,0,0] become axes [0,1,2,3] and begin [0,2,0,0].
void drop_leading_axis(const Record& node) {
  const Shape axes = node.ints("axes");
  // Position of axis 0 within axes; where axes lacks 0 this equals axes.size(), and no list of
  // that length loses an entry.
  const auto leading = static_cast<size_t>(std::find(axes.begin(), axes.end(), 0) - axes.begin());
  for (const char* key : {"axes", "begin", "end", "strides"}) {
    if (!node.has(key)) continue;
    Shape full = node.ints(key);
    node.set((std::string("base_") + key).c_str(), full);
    if (leading < full.size()) full.erase(full.begin() + static_cast<std::ptrdiff_t>(leading));
    if (std::string(key) == "axes") {
      for (int64_t& axis : full) --axis;
    }
    node.set(key, full);
  }
}

Record add_slice(const NodeFrame& frame, const std::string& name, py::dict record, const Operand& input,
                 const Shape& full) {
  // The input is held whole but the result has a leading 1 that its held shape drops, so the slice
  // goes through add_held_layer with the full shape as both shapes.
  if (!leading_one_cut(input) && held_shape(full) != full) {
    return add_held_layer(frame, name, record, {input.name}, full, full);
  }
  record["output_shape"] = full;
  const Record node = frame.emit(name, record, {input.name});
  // emit may give the node base_shape; only then are its bounds counted without the leading axis.
  if (node.has("base_shape")) drop_leading_axis(node);
  return node;
}

void pass_quantization(const Operand& from, const Record& to) {
  if (!from.node.has("quant_scale") || !from.node.has("zero_point")) return;
  copy_quantization(from.node, to);
  if (from.node.has(kChangedQuantAxis)) to.set(kChangedQuantAxis, from.node[kChangedQuantAxis]);
}

void follow_quantized_axis(const NodeFrame& frame, const Operand& from, const Record& node,
                           const std::function<int64_t(int64_t)>& moved) {
  const int64_t full = scaled_axis(from, node);
  if (full < 0 || node.has(kChangedQuantAxis)) return;
  const int64_t axis = moved(full);
  // The quantized dimension does not survive whole, so the node is marked as changing that axis
  // instead of getting a new quant_axis.
  if (axis < 0) return change_quantized_axis(frame, node, full);
  // A node holding base_shape counts its axes without the leading 1.
  node.set("quant_axis", node.has("base_shape") ? axis - 1 : axis);
}

void cut_quantization(const Operand& input, const py::dict& slice) {
  const Record record(slice);
  if (!record.has("quant_axis") || !record.has("quant_scale")) return;
  // quant_axis counts the held axes, while the record's axes count the full shape, so an input
  // whose leading 1 was cut adds one.
  const int64_t axis = record.get<int64_t>("quant_axis") + (leading_one_cut(input) ? 1 : 0);
  const Shape axes = record.ints("axes");
  const auto at = std::find(axes.begin(), axes.end(), axis);
  // An open size leaves the bounds as given, not counted from the end.
  const int64_t size = at == axes.end() ? -1 : NodeFrame::full_shape(input)[static_cast<size_t>(axis)];
  std::vector<const char*> along;
  for (const char* key : {"quant_scale", "zero_point"}) {
    const auto count = static_cast<int64_t>(py::array(record[key]).size());
    // Only arrays with one entry per index of the sliced axis are cut; a single scale, or an array
    // of another count, is left as it is.
    if (count > 1 && count == size) along.push_back(key);
  }
  if (along.empty()) return;
  const auto i = static_cast<size_t>(at - axes.begin());
  const int64_t step = record.has("strides") ? record.ints("strides")[i] : 1;
  // The bounds are entries of the axis, the end one past the last taken (one
  // before the first entry for a backward step).
  py::list taken;
  // Bounds begin 1, end 7, step 2 take entries [1, 3, 5]; begin 4, end 1, step -1 take [4, 3, 2].
  for (int64_t entry = record.ints("begin")[i], end = record.ints("end")[i]; step > 0 ? entry < end : entry > end;
       entry += step) {
    taken.append(entry);
  }
  for (const char* key : along) record.set(key, np_call("take", np_call("ravel", record[key]), taken));
}

int64_t reshaped_axis(const Shape& from, const Shape& to, int64_t axis) {
  if (axis < 0 || axis >= static_cast<int64_t>(from.size())) return -1;
  int64_t before = 1;
  for (int64_t i = 0; i < axis; ++i) {
    if (from[static_cast<size_t>(i)] < 0) return -1;
    before = importing::checked_multiply(before, from[static_cast<size_t>(i)]);
  }
  int64_t count = 1;
  // From [2,3,4] with axis 2, before is 6; in [6,4] count reaches 6 at j = 1, where 4 matches, so
  // the answer is 1. The loop stops once count passes before.
  for (size_t j = 0; j < to.size() && count <= before; ++j) {
    if (count == before && to[j] == from[static_cast<size_t>(axis)]) return static_cast<int64_t>(j);
    if (to[j] < 0) return -1;
    count = importing::checked_multiply(count, to[j]);
  }
  return -1;
}

Record add_node_as_is(const NodeFrame& frame, const std::string& name, const py::dict& record,
                      const Names& operands) {
  const Graph nodes = frame.graph();
  const Record node = nodes.add_node(name, record);
  for (const auto& operand : operands) nodes.add_edge(operand, name);
  return node;
}

namespace {

void read_model_input(const NodeFrame& frame, const Operand& input) {
  py::dict record;
  record["op"] = "reshape";
  record["input"] = input.name;
  record["datatype"] = input.node["datatype"];
  record["format"] = input.node["format"];
  record["output_shape"] = input.shape;
  if (input.node.has("base_shape")) record["base_shape"] = input.node["base_shape"];
  // The reshape node takes the frame's name and reads the model input by an edge, so the input's
  // own node keeps its name.
  pass_quantization(input, add_node_as_is(frame, frame.name(), record, {input.name}));
}

// Whether the node's first output is the only tensor computed from `tensor`,
// which is no model output.
bool read_here_only(const NodeFrame& frame, const std::string& tensor) {
  const ONNXImporter& importer = frame.importer();
  // A model output must keep its own name, so it is never relabeled.
  if (importer.output_names.contains(py::str(tensor))) return false;
  const Graph tensors(importer.import_nxgraph);
  return tensors.has(tensor) && tensors.successors(tensor) == Names{frame.name()};
}

}  // namespace

void read_as_operand(const NodeFrame& frame, const Operand& operand, bool take_over) {
  // The scalar mark and the empty-list mark pass to the frame's name before any node under that
  // name exists.
  if (frame.importer().holds_scalar(operand.name)) frame.importer().note_scalar(frame.name());
  frame.importer().pass_empty_list(operand.name, frame.name());
  if (operand.node.op() == "external") return read_model_input(frame, operand);
  const Graph nodes = frame.graph();
  // relabel renames the operand's node itself, so it needs every consumer of that tensor to be
  // this node.
  if (take_over && read_here_only(frame, operand.name)) return nodes.relabel(operand.name, frame.name());
  // The clone takes the operand's own predecessors as inputs, with no edge from the operand.
  add_node_as_is(frame, frame.name(), py::dict(operand.node.dict()), nodes.predecessors(operand.name));
}

void require_computable(const NodeFrame& frame, const Shape& shape) {
  if (frame.importer().folding_budget().can_fold(shape)) return;
  raise_value_error(frame.op_type() + " " + frame.label() + ": a value of shape " + importing::shape_text(shape) +
                    " is too large to compute.");
}

void require_fillable(const NodeFrame& frame, const Shape& shape) {
  importing::require_fillable_sizes(shape, frame.op_type() + " " + frame.label());
  require_computable(frame, shape);
}

}  // namespace zk::onnx_reader
