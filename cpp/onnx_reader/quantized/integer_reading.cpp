#include "onnx_reader/quantized/integer_reading.h"

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/operand.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/quantized_moves.h"
#include "onnx_reader/quantized/quantized_reading.h"

namespace zk::onnx_reader {
namespace {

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
  for (const std::string& producer : nodes.predecessors(operand.name)) nodes.add_edge(producer, name);
  set_pair(copy, pair);
}

// "Node r: QLinearSigmoid reads its input q", how lines about a reading begin.
std::string reader_text(const NodeFrame& frame, const Operand& operand) {
  return node_prefix(frame) + frame.op_type() + " reads its input " + operand.name;
}

// "Node r: QLinearSigmoid reads its input q with <pair>[ integers quantized
// with <q's pair>]; <reason>".
[[noreturn]] void refuse_reading(const NodeFrame& frame, const Operand& operand, const py::dict& pair,
                                 const std::string& reason) {
  std::string line = reader_text(frame, operand) + " with " + pair_text(Record(pair));
  if (holds_integers(operand)) line += " integers quantized with " + pair_text(operand.node);
  raise_value_error(line + "; " + reason);
}

// onnxruntime refuses a zero point of another type than the integers it reads.
void require_zero_point_type(const NodeFrame& frame, const Operand& operand, const py::dict& pair) {
  const py::object own = operand.node["datatype"];
  const py::object given = py::array(pair["zero_point"]).dtype();
  if (!is_integer_type(own) || own.equal(given)) return;
  raise_node_error(frame, frame.op_type() + " reads its input " + operand.name + ", integers of " +
                              py::str(own).cast<std::string>() + ", with a zero point of " +
                              py::str(given).cast<std::string>());
}

// The run-time integers of `operand` read with `pair`, dequantized
// ("<name>_read", computed by the clean-up from their own parameters) and
// quantized again as integers of `written` under `name`.
Operand reread(const NodeFrame& frame, const Operand& operand, const std::string& name, const py::dict& pair,
               const py::dict& written) {
  const Graph nodes = frame.graph();
  const std::string read = nodes.unused_name(name + "_read");
  add_layer(frame, read, conversion("dequant", operand.name, operand.node, pair, float32()), {operand.name});
  add_layer(frame, name, conversion("quant", read, operand.node, written, operand.node["datatype"]), {read});
  if (frame.importer().holds_scalar(operand.name)) {
    for (const std::string& node : {read, name}) frame.importer().note_scalar(node);
  }
  return Operand{name, nodes.node(name), operand.shape};
}

// The same readings with scales a file holds: a scale of 0 reads every value as
// 0, as the zero point does under scale 1; a negative one reads the integers
// mirrored in their type's range under its magnitude.
py::dict written_pair(const py::dict& pair) {
  const py::array scale = as_array(pair["quant_scale"], "float32");
  const py::array zero = as_array(pair["zero_point"]);
  const py::object range = np_call("iinfo", zero.dtype());
  // Python integers: the ends of uint64 do not fit int64.
  const py::object ends = range.attr("min").attr("__add__")(range.attr("max"));
  const py::object mirrored = np_call("subtract", ends, zero);
  py::dict written;
  written["quant_scale"] = positive_label(scale);
  written["zero_point"] = np_call("where", np_call("less", scale, 0), mirrored, zero).attr("astype")(zero.dtype());
  written["quant_axis"] = pair["quant_axis"];
  return written;
}

// The known integers of `operand` read with `pair` (one scale and zero point,
// or one per index along its axis), as integers of `written`.
py::object known_reading(const NodeFrame& frame, const Operand& operand, const py::dict& pair,
                         const py::dict& written) {
  const Record read(conversion("dequant", operand.name, operand.node, pair, float32()));
  const Record labelled(conversion("dequant", operand.name, operand.node, written, float32()));
  const auto scale = along_axis(read, "quant_scale");
  const auto own = along_axis(read, "zero_point");
  const auto zeros = along_axis(labelled, "zero_point");
  if (!scale || !own || !zeros) refuse_reading(frame, operand, pair, "its scales lie along no axis of its shape");
  const py::array values = as_array(operand.value());
  // -(q - z) + z' under a negative scale, z' under 0: whole numbers in the type's range
  const py::object mirrored = np_call("subtract", np_call("add", *own, *zeros), values);
  const py::object kept = np_call("where", np_call("less", *scale, 0), mirrored, values);
  const py::object reading = np_call("where", np_call("equal", *scale, 0), *zeros, kept);
  return reshape(reading, array_shape(values)).attr("astype")(values.dtype());
}

// `operand` read with `pair`, whose scale holds 0 or a negative entry: the
// same values as integers of written_pair.
Operand read_unwritten(const NodeFrame& frame, const Operand& operand, size_t position, const py::dict& pair) {
  const py::dict written = written_pair(pair);
  const Graph nodes = frame.graph();
  const auto input_name = [&] { return nodes.unused_name(frame.name() + "_zq_input_" + std::to_string(position)); };
  if (operand.known()) {
    const std::string name = input_name();
    copied(nodes, operand, name, written);
    nodes.node(name).set("np_tensor", known_reading(frame, operand, pair, written));
    if (frame.importer().holds_scalar(operand.name)) frame.importer().note_scalar(name);
    return Operand{name, nodes.node(name), operand.shape};
  }
  // Integers of no scale carry its magnitude (and so do the moves of them),
  // from which the reading is computed.
  const Operand labelled = holds_integers(operand) ? operand : read_with(frame, operand, position, magnitude_pair(pair));
  require_readable(Record(pair), labelled.node, reader_text(frame, labelled));
  return reread(frame, labelled, input_name(), pair, written);
}

}  // namespace

py::dict magnitude_pair(const py::dict& pair) {
  py::dict magnitude = pair.attr("copy")();
  magnitude["quant_scale"] = positive_label(pair["quant_scale"]);
  return magnitude;
}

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
  pair["quant_scale"] = known_scale(frame, scale);
  pair["zero_point"] = known_parameter(frame, zero_point, "zero point");
  pair["quant_axis"] = 0;
  return pair;
}

std::optional<Operand> read_again(const NodeFrame& frame, const Operand& operand, size_t position,
                                  const py::dict& pair) {
  require_zero_point_type(frame, operand, pair);
  if (unwritable_scale(pair["quant_scale"])) return read_unwritten(frame, operand, position, pair);
  if (operand.node.has(kChangedQuantAxis)) return read_before_moves(frame, operand, position, pair);
  if (!holds_integers(operand)) return std::nullopt;
  const py::dict read = conversion("dequant", operand.name, operand.node, pair, float32());
  if (!reads_other_parameters(Record(read), operand.node)) return std::nullopt;
  require_readable(Record(read), operand.node, reader_text(frame, operand));
  const Graph nodes = frame.graph();
  const std::string name = nodes.unused_name(frame.name() + "_zq_input_" + std::to_string(position));
  if (!operand.known()) return reread(frame, operand, name, pair, pair);
  copied(nodes, operand, name, pair);
  if (frame.importer().holds_scalar(operand.name)) frame.importer().note_scalar(name);
  return Operand{name, nodes.node(name), operand.shape};
}

Operand read_with(const NodeFrame& frame, const Operand& operand, size_t position, const py::dict& pair) {
  // Integers that take another reading's pair are read again from it.
  if (carry_first_pair(frame, operand, position)) {
    return read_with(frame, operand_of(frame.importer().nxgraph, operand.name), position, pair);
  }
  if (auto read = read_again(frame, operand, position, pair)) return *read;
  if (auto moved = read_raw_moves(frame, operand, position, pair)) return *moved;
  refuse_unread_moves(frame, operand, kUnfollowedReading);
  const bool raw = is_integer_type(operand.node["datatype"]) && !operand.node.has("quant_scale");
  set_pair(operand.node, pair);
  if (raw) carry_pair_through_raw(frame.importer(), {operand.name});
  return operand;
}

Operand read_input(const NodeFrame& frame, size_t position, size_t scale, size_t zero_point) {
  return read_with(frame, frame.operand(position), position, reading_pair(frame, scale, zero_point));
}

}  // namespace zk::onnx_reader
