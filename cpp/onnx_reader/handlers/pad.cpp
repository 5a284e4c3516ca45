// Pad: constant padding, its amounts from the attribute or a constant input
// (optionally for listed axes only), its fill value from the attribute or a
// constant input, quantized and dequantized as the model does; one computed at
// run time is refused.
#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/known_values.h"
#include "importing/padding.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/quantized_moves.h"

namespace zk::onnx_reader {
namespace {

// The amounts in the ONNX order (all begins, then all ends), one pair per axis
// of an input of `rank` dimensions.
Shape pad_amounts(const NodeFrame& frame, int64_t rank) {
  if (const auto given = frame.ints_attribute("pads")) return *given;
  if (!frame.optional_input(1)) return Shape(2 * rank, 0);
  frame.refuse_cut_value(frame.operand(1), "pads");
  if (!frame.operand(1).known()) raise_value_error("Cannot get pad shapes for node " + frame.label() + ".");
  const Shape amounts = known_input_ints(frame, 1, "pads");
  if (!frame.optional_input(3)) return amounts;
  const Shape axes = known_input_ints(frame, 3, "axes");
  if (amounts.size() != 2 * axes.size()) raise_node_error(frame, "pads needs two entries per listed axis");
  Shape full(2 * rank, 0);
  std::set<int64_t> listed;
  for (size_t i = 0; i < axes.size(); ++i) {
    const int64_t axis = axes[i] < 0 ? axes[i] + rank : axes[i];
    if (axis < 0 || axis >= rank) raise_node_error(frame, "axis " + std::to_string(axes[i]) + " is outside the input");
    // onnxruntime refuses an axis listed twice, whichever amounts it would take.
    // "tensor" before the name keeps a name such as "axes" read as a name.
    if (!listed.insert(axis).second) {
      raise_node_error(frame,
                       "its axes (tensor " + frame.input(3) + ") name axis " + std::to_string(axis) + " twice");
    }
    full[axis] = amounts[i];
    full[axis + rank] = amounts[i + axes.size()];
  }
  return full;
}

// The first value that quantize, dequantize and cast nodes compute from a
// known value, as onnxruntime computes it (quantizers write a quantized pad's
// fill value as a dequantize node of integers, or of a constant quantized
// before; exporters may cast it to the padded type); None where the chain
// starts at a tensor computed at run time. Only the first entries are
// computed: the fill value is the first.
py::object folded_conversions(const Graph& graph, const std::string& name) {
  std::vector<std::pair<std::string, Record>> chain;
  std::string at = name;
  for (Record node = graph.node(at); !node.has("np_tensor"); node = graph.node(at)) {
    if (node.op() != "quant" && node.op() != "dequant" && node.op() != "cast") return py::none();
    chain.emplace_back(at, node);
    at = node.text("x");
  }
  const auto first = [](const py::handle& values) {
    return np_call("ravel", values)[py::slice(0, 1, 1)].attr("copy")();
  };
  py::object value = first(graph.node(at)["np_tensor"]);
  for (auto step = chain.rbegin(); step != chain.rend(); ++step) {
    const auto& [node_name, node] = *step;
    if (node.op() == "cast") {
      value = value.attr("astype")(node["datatype"]);
      continue;
    }
    const py::array scale = as_array(first(node["quant_scale"]));
    const py::object zero_point = first(node["zero_point"]);
    value = node.op() == "quant" ? quantize_linear(node_name, value, scale, zero_point, 0, node["datatype"])
                                 : dequantize(value, scale, zero_point, 0).attr("astype")(scale.attr("dtype"));
  }
  return value;
}

// The fill value: input 2 when the node names one, else the "value"
// attribute, else 0. One computed at run time is refused where the node
// `fills` anything; elsewhere it is never read and 0 stands for it.
py::object pad_value(const NodeFrame& frame, bool fills) {
  if (const auto given = frame.optional_input(2)) {
    const Operand operand = frame.operand(2);
    // onnxruntime refuses any other count, whether or not the node fills.
    const auto count = importing::known_volume(NodeFrame::full_shape(operand));
    if (count && *count != 1) {
      raise_node_error(frame, "the fill value " + *given + " holds " + std::to_string(*count) +
                                  " values; a Pad fills with one");
    }
    const py::object value = folded_conversions(frame.graph(), operand.name);
    const std::string what = "The fill value " + operand.name + " of Pad node " + frame.label();
    if (!value.is_none()) return importing::first_entry(value, what);
    if (fills) frame.known_operand(2, "fill value");
    return py::int_(0);
  }
  if (const auto value = frame.float_attribute("value")) return py::float_(*value);
  return py::int_(0);
}

// The amounts count the full shape's dimensions; the layer gets those of the
// held data, which is read in its full shape where the leading axis is padded.
void import_pad(const NodeFrame& frame) {
  const Operand given = frame.operand(0);
  const Shape full = NodeFrame::full_shape(given);
  const auto rank = static_cast<int64_t>(full.size());
  const std::string mode = frame.string_attribute("mode", "constant");
  if (mode != "constant") raise_value_error("Unable to support pad type " + mode + ".");
  const Shape amounts = pad_amounts(frame, rank);
  if (static_cast<int64_t>(amounts.size()) > 2 * rank) {
    raise_node_error(frame, "pads has more than two entries per input dimension");
  }
  const py::object value =
      pad_value(frame, std::any_of(amounts.begin(), amounts.end(), [](int64_t amount) { return amount > 0; }));
  Shape head(rank, 0), tail(rank, 0), out = full;
  for (int64_t i = 0; i < static_cast<int64_t>(amounts.size()); ++i) {
    (i < rank ? head[i] : tail[i - rank]) = amounts[i];
  }
  for (int64_t d = 0; d < rank; ++d) out[d] += head[d] + tail[d];
  const bool pads_leading_axis = rank > 0 && (head.front() != 0 || tail.front() != 0);
  const Operand input = pads_leading_axis ? full_operand(frame, given) : given;
  Shape computed = out;
  if (leading_one_cut(input)) {
    for (Shape* list : {&head, &tail, &computed}) list->erase(list->begin());
  }
  py::dict record = importing::pad_record(input.name, head, tail, value, input.node["datatype"]);
  record["format"] = input.node["format"];
  carry_quantization(input, record);
  // Padding along the axis integers are quantized along leaves entries of no scale.
  if (const int64_t axis = scaled_axis(input, Record(record)); axis >= 0) {
    const auto held = static_cast<size_t>(Record(record).get<int64_t>("quant_axis"));
    if (held >= head.size() || head[held] != 0 || tail[held] != 0) change_quantized_axis(frame, Record(record), axis);
  }
  add_held_layer(frame, frame.name(), record, {input.name}, computed, out);
}

}  // namespace

void bind_pad_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Pad", &requiring<1, import_pad>}});
}

}  // namespace zk::onnx_reader
