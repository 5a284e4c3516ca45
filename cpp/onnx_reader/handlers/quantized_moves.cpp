// A DequantizeLinear by one scale s and zero point z gives s * (q - z) for each
// integer q wherever a move put it, so its reading commutes with the moves: the
// integers are read where they still lie along their own axis, and the moves
// move the values (a max with a positive s, a pad's fill q0 as s * (q0 - z)).
#include "onnx_reader/handlers/quantized_moves.h"

#include <cmath>
#include <iterator>

#include "core/array.h"
#include "core/errors.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool one_value(const py::object& values) { return py::array(values).size() == 1; }

double only_value(const py::object& values) {
  return np_call("ravel", values)[py::int_(0)].attr("item")().cast<double>();
}

// Whether `tensor` is read by `reader` alone and is no model output.
bool read_by_only(const ONNXImporter& importer, const std::string& tensor, const std::string& reader) {
  if (importer.output_names.contains(py::str(tensor))) return false;
  const Graph tensors(importer.import_nxgraph);
  return tensors.has(tensor) && tensors.successors(tensor) == Names{reader};
}

// Integers whose scales lie along an axis that holds one entry for each.
bool labelled_along_axis(const Record& node) {
  if (!node.has("quant_scale") || !node.has("zero_point") || !node.has("output_shape")) return false;
  const auto count = static_cast<int64_t>(py::array(node["quant_scale"]).size());
  if (count == 1) return true;
  const Shape shape = node.output_shape();
  const auto axis = node.get_or<int64_t>("quant_axis", 0);
  return axis >= 0 && axis < static_cast<int64_t>(shape.size()) && shape[static_cast<size_t>(axis)] == count;
}

py::dict early_reading(const std::string& source, const Record& integers, const py::object& scale,
                       const py::object& zero) {
  py::dict record;
  record["op"] = "dequant";
  record["x"] = source;
  record["quant_scale"] = scale;
  record["zero_point"] = zero;
  record["quant_axis"] = 0;
  record["datatype"] = dtype("float32");
  record["format"] = integers["format"];
  record["output_shape"] = integers["output_shape"];
  if (integers.has("base_shape")) record["base_shape"] = integers["base_shape"];
  return record;
}

void move_values(const Record& move, double scale, double zero) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis", kChangedQuantAxis}) {
    if (move.has(key)) move.erase(key);
  }
  move.set("datatype", dtype("float32"));
  if (move.op() != "pad") return;
  const double fill = move.has("value") && !move["value"].is_none() ? only_value(move["value"]) : 0.0;
  move.set("value", py::float_(scale * (fill - zero)));
}

}  // namespace

int64_t scaled_axis(const Operand& input, const Record& record) {
  if (!record.has("quant_axis") || !record.has("quant_scale") || py::array(record["quant_scale"]).size() <= 1) {
    return -1;
  }
  return record.get<int64_t>("quant_axis") + (leading_one_cut(input) ? 1 : 0);
}

void change_quantized_axis(const NodeFrame& frame, const Record& record, int64_t axis) {
  // The first move that changed the axis is the one to name.
  if (record.has(kChangedQuantAxis)) return;
  const auto scales = py::array(record["quant_scale"]).size();
  record.set(kChangedQuantAxis, node_prefix(frame) + frame.op_type() + " changes axis " + std::to_string(axis) +
                                    ", along which its input's integers are quantized with " +
                                    std::to_string(scales) +
                                    " scales; only a DequantizeLinear by one positive scale and one zero "
                                    "point can read them after it");
}

bool read_before_moves(const NodeFrame& frame, const Operand& x, const py::object& scale, const py::object& zero) {
  if (!x.node.has(kChangedQuantAxis) || !one_value(scale) || !one_value(zero)) return false;
  const double s = only_value(scale);
  if (!(s > 0) || !std::isfinite(s)) return false;
  const Graph nodes = frame.graph();
  // The moves from the one next to the frame's node back to the first marked.
  Names moves{x.name};
  std::string source;
  bool alone = true;
  for (std::string reader = frame.name();;) {
    const Record move = nodes.node(moves.back());
    if (!move.has("input")) return false;
    alone = alone && read_by_only(frame.importer(), moves.back(), reader);
    reader = moves.back();
    source = move.text("input");
    if (!nodes.has(source)) return false;
    if (!nodes.node(source).has(kChangedQuantAxis)) break;
    moves.push_back(source);
  }
  const Record integers = nodes.node(source);
  if (!labelled_along_axis(integers)) return false;
  const std::string read = nodes.unused_name(frame.name() + "_zq_read_before_" + moves.back());
  nodes.add_node(read, early_reading(source, integers, scale, zero));
  nodes.add_edge(source, read);
  if (alone) {
    // The moves are this reading's only: they move its values in place.
    nodes.node(moves.back()).set("input", read);
    nodes.remove_edge(source, moves.back());
    nodes.add_edge(read, moves.back());
    for (const std::string& move : moves) move_values(nodes.node(move), s, only_value(zero));
    read_as_operand(frame, frame.operand(0), true);
    return true;
  }
  // Moves read elsewhere too stay as they are; copies move this reading's values.
  std::string previous = read;
  for (auto move = moves.rbegin(); move != moves.rend(); ++move) {
    const bool last = std::next(move) == moves.rend();
    const std::string name = last ? frame.name() : nodes.unused_name(frame.name() + "_zq_" + *move);
    const Record copy = nodes.copy_node(*move, name);
    copy.set("input", previous);
    nodes.add_edge(previous, name);
    move_values(copy, s, only_value(zero));
    previous = name;
  }
  return true;
}

void refuse_changed_quant_axes(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    if (node.has(kChangedQuantAxis)) raise_value_error(node.text(kChangedQuantAxis));
  }
}

}  // namespace zk::onnx_reader
