/*
 * Gives an integer input of a quantized node the scale and zero point that the node's own inputs
 * name, as a pair of quant_scale, zero_point and quant_axis 0. read_with tries read_again first,
 * then read_raw_moves, and writes the pair onto the input's own node only when both yield nothing.
 * read_again adds a node named "<node>_zq_input_<position>" that is read with the pair. When the
 * importer holds the input as a scalar, each added node is noted as a scalar too.
 */
#include "onnx_reader/handlers/integer_reading.h"

#include "importing/folding.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/quantized_moves.h"
#include "onnx_reader/passes/quantized_reading.h"

namespace zk::onnx_reader {
namespace {

// An input lacking either key has no reading of its own to compare against, so read_again returns
// nothing for it.
bool holds_integers(const Operand& operand) {
  return is_integer_type(operand.node["datatype"]) && operand.node.has("quant_scale") &&
         operand.node.has("zero_point");
}

void set_pair(const Record& node, const py::dict& pair) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) node.set(key, py::object(pair[key]));
}

// A copy of the known `operand` under `name`, read from what it is read from.
void copied(const Graph& nodes, const Operand& operand, const std::string& name, const py::dict& pair) {
  const Record copy = nodes.copy_node(operand.name, name);
  // The copy gets every producer of the original as its own, so it stands beside the original and
  // differs only in its annotation.
  for (const std::string& producer : nodes.predecessors(operand.name)) nodes.add_edge(producer, name);
  set_pair(copy, pair);
}

}  // namespace

py::dict conversion(const char* op, const std::string& x, const Record& like, const py::dict& pair,
                    const py::object& datatype) {
  py::dict record;
  record["op"] = op;
  record["x"] = x;
  for (const auto& [key, value] : pair) record[key] = value;
  record["datatype"] = datatype;
  record["format"] = like["format"];
  record["output_shape"] = like["output_shape"];
  if (like.has("base_shape")) record["base_shape"] = like["base_shape"];
  return record;
}

py::dict reading_pair(const NodeFrame& frame, size_t scale, size_t zero_point) {
  py::dict pair;
  pair["quant_scale"] = known_input(frame, scale, "scale");
  pair["zero_point"] = known_input(frame, zero_point, "zero point");
  pair["quant_axis"] = 0;
  return pair;
}

std::optional<Operand> read_again(const NodeFrame& frame, const Operand& operand, size_t position,
                                  const py::dict& pair) {
  if (operand.node.has(kChangedQuantAxis)) return read_before_moves(frame, operand, position, pair);
  if (!holds_integers(operand)) return std::nullopt;
  const py::dict read = conversion("dequant", operand.name, operand.node, pair, float32());
  // Where reads_other_parameters finds the pair no different from the input's own, nothing is
  // added and read_with moves on to its next path.
  if (!reads_other_parameters(Record(read), operand.node)) return std::nullopt;
  require_readable(Record(read), operand.node,
                   node_prefix(frame) + frame.op_type() + " reads its input " + operand.name);
  const Graph nodes = frame.graph();
  const std::string name = nodes.unused_name(frame.name() + "_zq_input_" + std::to_string(position));
  Names added{name};
  if (operand.known()) {
    copied(nodes, operand, name, pair);
  } else {
    // A run-time value passes through a float32 "dequant" layer named "<name>_read" and then back
    // to its own element type in a "quant" layer under `name`; both records carry the pair.
    added.push_back(nodes.unused_name(name + "_read"));
    add_layer(frame, added.back(), read, {operand.name});
    add_layer(frame, name, conversion("quant", added.back(), operand.node, pair, operand.node["datatype"]), {added.back()});
  }
  if (frame.importer().holds_scalar(operand.name)) {
    for (const std::string& node : added) frame.importer().note_scalar(node);
  }
  return Operand{name, nodes.node(name), operand.shape};
}

Operand read_with(const NodeFrame& frame, const Operand& operand, size_t position, const py::dict& pair) {
  if (auto read = read_again(frame, operand, position, pair)) return *read;
  if (auto moved = read_raw_moves(frame, operand, position, pair)) return *moved;
  // No node was added, so the pair is written into the input's own record in place.
  set_pair(operand.node, pair);
  return operand;
}

Operand read_input(const NodeFrame& frame, size_t position, size_t scale, size_t zero_point) {
  return read_with(frame, frame.operand(position), position, reading_pair(frame, scale, zero_point));
}

}  // namespace zk::onnx_reader
