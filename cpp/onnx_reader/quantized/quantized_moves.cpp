// A DequantizeLinear by one scale s and zero point z gives s * (q - z) for each
// integer q wherever a move put it, so its reading commutes with the moves: the
// integers are read where they still lie along their own axis, and the moves
// move the values (a max with a positive s, a pad's fill q0 as s * (q0 - z)).
// A quantized operator reading them with s and z reads the same integers: they
// take that pair where they still lie along their axis, and the moves carry it.
#include "onnx_reader/quantized/quantized_moves.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <iterator>
#include <optional>
#include <set>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/graph_edits.h"
#include "importing/made_names.h"
#include "importing/operand.h"
#include "onnx_reader/handlers/column_quantization.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/quantized/integer_reading.h"
#include "onnx_reader/quantized/kept_scaled_axis.h"
#include "onnx_reader/quantized/quantized_reading.h"

namespace zk::onnx_reader {

using namespace pybind11::literals;

namespace {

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

void move_values(const Record& move, double scale, double zero) {
  for (const char* key : {"quant_scale", "zero_point", "quant_axis", kChangedQuantAxis}) {
    if (move.has(key)) move.erase(key);
  }
  move.set("datatype", dtype("float32"));
  if (move.op() != "pad") return;
  const bool filled = move.has("value") && !move["value"].is_none();
  const double fill = filled ? single_value(move["value"]).value_or(0.0) : 0.0;
  move.set("value", py::float_(scale * (fill - zero)));
}

// One scale and one zero point, the scale a positive number.
bool positive_pair(const py::object& scale, const py::object& zero) {
  const auto s = single_value(scale);
  return s && single_value(zero) && *s > 0 && std::isfinite(*s);
}

// Several scales, each a positive number.
bool positive_scales(const py::object& scale) {
  const py::array scales = as_array(scale, "float32");
  return scales.size() > 1 && np_call("all", np_call("isfinite", scales)).cast<bool>() && !unwritable_scale(scales);
}

// Integers that carry no scale, computed at run time by a layer of `ops`.
bool computed_raw(const Record& node, const std::set<std::string>& ops) {
  return ops.count(node.op()) > 0 && !node.has("np_tensor") && !node.has("quant_scale") &&
         is_integer_type(node["datatype"]);
}

// The layers that only move their input's integers: a multiply of integers of
// no scale is an Expand's, by ones (no other operator reads them).
const std::set<std::string>& raw_moves() {
  static const std::set<std::string> moves{"reshape", "transpose", "max_pool", "pad", "slice", "resize", "mul"};
  return moves;
}

// The key that names the integers a move reads.
const char* moved_key(const Record& move) { return move.op() == "mul" ? "x" : "input"; }

// A layer that only moves integers that carry no scale, computed at run time.
bool raw_move(const Record& node) { return computed_raw(node, raw_moves()) && node.has(moved_key(node)); }

// A raw Reshape (the one an Identity, a Squeeze or an Unsqueeze becomes) or a
// raw MaxPool: moves that may keep an axis of scales where it lies.
bool raw_axis_keeper(const Record& node) {
  return raw_move(node) && (node.op() == "reshape" || node.op() == "max_pool");
}

// The moves from the one a node reads back to the first that changed the
// quantized axis, the integers that move reads, and whether nothing but the
// next move (or the node) reads each.
struct MovedChain {
  Names moves;
  std::string source;
  bool alone = true;
};

// The chain climbs from `x` while `in_chain` holds for the node a move reads.
std::optional<MovedChain> chain_of(const NodeFrame& frame, const Operand& x,
                                   const std::function<bool(const Record&)>& in_chain) {
  const Graph nodes = frame.graph();
  MovedChain chain{{x.name}, "", true};
  for (std::string reader = frame.name();;) {
    const Record move = nodes.node(chain.moves.back());
    if (!move.has(moved_key(move))) return std::nullopt;
    chain.alone = chain.alone && read_by_only(frame.importer(), chain.moves.back(), reader);
    reader = chain.moves.back();
    chain.source = move.text(moved_key(move));
    if (!nodes.has(chain.source)) return std::nullopt;
    if (!in_chain(nodes.node(chain.source))) break;
    chain.moves.push_back(chain.source);
  }
  return chain;
}

std::optional<MovedChain> moved_chain(const NodeFrame& frame, const Operand& x) {
  auto chain = chain_of(frame, x, [](const Record& node) { return node.has(kChangedQuantAxis); });
  if (!chain || !labelled_along_axis(frame.graph().node(chain->source))) return std::nullopt;
  return chain;
}

// The chain's moves keep `axis` of a model input of no scale where it lies,
// with its size (Identities, and MaxPools of the batch or channel axis, whose
// window takes the maximum of integers along the axes after them): a reading
// with several scales along it labels the integers alike before and after.
bool keeps_axis(const Graph& nodes, const MovedChain& chain, int64_t axis) {
  const Record source = nodes.node(chain.source);
  if (source.op() != "external" || source.has("quant_scale") || source.has("base_shape")) return false;
  const Shape given = source.output_shape();
  return std::all_of(chain.moves.begin(), chain.moves.end(), [&](const std::string& name) {
    const Record move = nodes.node(name);
    const Shape moved = move.output_shape();
    if (move.op() == "reshape") return moved == given;
    return axis < 2 && moved.size() == given.size() && moved[0] == given[0] && moved[1] == given[1];
  });
}

// The chain's moves read `read` in place of their source, each then `changed`:
// the moves themselves where nothing else reads them, else copies, the last
// one named `last` where it is given. The name of the last move.
std::string moved_from(const NodeFrame& frame, const MovedChain& chain, const std::string& read,
                       const std::string& last, const std::function<void(const Record&)>& changed) {
  const Graph nodes = frame.graph();
  if (chain.alone) {
    const std::string& first = chain.moves.back();
    nodes.node(first).set(moved_key(nodes.node(first)), read);
    nodes.remove_edge(chain.source, first);
    nodes.add_edge(read, first);
    for (const std::string& move : chain.moves) changed(nodes.node(move));
    return chain.moves.front();
  }
  // Moves read elsewhere too stay as they are.
  std::string previous = read;
  for (auto move = chain.moves.rbegin(); move != chain.moves.rend(); ++move) {
    const bool named = std::next(move) == chain.moves.rend() && !last.empty();
    const std::string name = named ? last : nodes.unused_name(frame.name() + "_zq_" + *move);
    const Record copy = nodes.copy_node(*move, name);
    const std::string moved = copy.text(moved_key(copy));
    copy.set(moved_key(copy), previous);
    nodes.add_edge(previous, name);
    // What else the move reads (an Expand's ones) the copy reads too.
    for (const std::string& operand : nodes.predecessors(*move)) {
      if (operand != moved) nodes.add_edge(operand, name);
    }
    changed(copy);
    previous = name;
  }
  return previous;
}

// A Concat of integers of no scale, computed at run time.
bool raw_join(const Record& node) { return computed_raw(node, {"concat"}); }

// The piece `name` (the `index`th) of a raw Concat carrying `pair`: the name of
// the integers the Concat then joins.
std::string labelled_piece(const NodeFrame& frame, const std::string& name, size_t index, size_t position,
                           const py::dict& pair) {
  const Graph nodes = frame.graph();
  const Operand piece = operand_of(frame.importer().nxgraph, name);
  if (piece.node.has("quant_scale")) {
    const auto read = read_again(frame, piece, position, pair);
    return read ? read->name : name;
  }
  if (piece.known()) {
    const std::string copy = nodes.unused_name(frame.name() + "_zq_piece_" + std::to_string(index));
    copy_quantization(Record(pair), nodes.copy_node(name, copy));
    return copy;
  }
  if (const auto moved = read_raw_moves(frame, piece, position, pair)) return moved->name;
  copy_quantization(Record(pair), piece.node);
  return name;
}

// The raw Concat `join` read with `pair` of one scale and one zero point: each
// piece carries `pair` and so does the Concat, in place; the integers it joins
// keep their values. False, changing nothing, where a piece cannot carry it.
bool read_raw_join(const NodeFrame& frame, const Operand& join, size_t position, const py::dict& pair) {
  const Graph nodes = frame.graph();
  const Names pieces = join.node.get<Names>("values");
  if (!std::all_of(pieces.begin(), pieces.end(), [&](const std::string& name) {
        return nodes.has(name) && takes_pair(nodes, name);
      })) {
    return false;
  }
  // Each piece as the pieces before it left the Concat: the pair they carry on
  // walks through it, and labels its known pieces.
  Names joined = pieces;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined = join.node.get<Names>("values");
    const std::string piece = joined[i];
    joined[i] = labelled_piece(frame, piece, i, position, pair);
    if (joined[i] == piece) continue;
    if (nodes.has_edge(piece, join.name)) nodes.remove_edge(piece, join.name);
    nodes.add_edge(joined[i], join.name);
    join.node.set("values", joined);
  }
  copy_quantization(Record(pair), join.node);
  joined.push_back(join.name);
  carry_pair_through_raw(frame.importer(), joined);
  return true;
}

// The layers next to `name` that hold the same integers: the one it moves
// or the pieces it joins, and those that move or join it.
Names raw_neighbours(const Graph& nodes, const std::string& name) {
  Names found;
  const Record node = nodes.node(name);
  if (node.has(moved_key(node)) && raw_moves().count(node.op())) found.push_back(node.text(moved_key(node)));
  if (node.op() == "concat") {
    const Names pieces = node.get<Names>("values");
    found.insert(found.end(), pieces.begin(), pieces.end());
  }
  for (const std::string& reader : nodes.successors(name)) {
    const Record next = nodes.node(reader);
    const bool moves = raw_move(next) && next.text(moved_key(next)) == name;
    const Names pieces = raw_join(next) ? next.get<Names>("values") : Names{};
    if (moves || std::find(pieces.begin(), pieces.end(), name) != pieces.end()) found.push_back(reader);
  }
  return found;
}

// Integers of no scale: a model input's, or a layer's that moves or joins them.
bool unlabelled_integers(const Record& node) {
  return !node.has("quant_scale") && !node.has("np_tensor") && is_integer_type(node["datatype"]) &&
         (node.op() == "external" || raw_move(node) || raw_join(node));
}

// The integers the layer `node` moves, where it is a move.
std::optional<std::string> moved_by(const Record& node) {
  if (raw_moves().count(node.op()) == 0 || !node.has(moved_key(node))) return std::nullopt;
  return node.text(moved_key(node));
}

// Whether `to`, integers of no scale or of the scales a walk gave it, moves
// or joins the integers `from`.
bool moves_from(const Record& to, const std::string& from) {
  if (to.op() == "concat") {
    const Names pieces = to.get<Names>("values");
    return std::find(pieces.begin(), pieces.end(), from) != pieces.end();
  }
  return moved_by(to) == from;
}

// The scales that `neighbour`, integers next to `labelled`, takes from those
// `labelled` carries along an axis, as the handler of the layer between
// carries them where it is made after the reading: along the axis it leaves
// theirs as. Nothing where the layer moves entries along that axis.
std::optional<py::dict> carried_scales(const Graph& nodes, const std::string& labelled, const std::string& neighbour) {
  const Record from = nodes.node(labelled), to = nodes.node(neighbour);
  const int64_t axis = from.get_or<int64_t>("quant_axis", 0);
  const int64_t taken =
      moves_from(to, labelled) ? axis_after_move(to, from, axis) : axis_before_move(from, to, axis);
  if (taken < 0) return std::nullopt;
  return py::dict("quant_scale"_a = from["quant_scale"], "zero_point"_a = from["zero_point"], "quant_axis"_a = taken);
}

// Whether `node` carries `scales` along their axis.
bool same_scales(const Record& node, const py::dict& scales) {
  const Record given(scales);
  return node.get_or<int64_t>("quant_axis", 0) == given.get<int64_t>("quant_axis") &&
         np_call("array_equal", node["quant_scale"], given["quant_scale"]).cast<bool>() &&
         np_call("array_equal", node["zero_point"], given["zero_point"]).cast<bool>();
}

// A known piece of `join` that integers carrying `pair` join: a labelled copy
// in its place.
void label_known_piece(const Graph& nodes, const std::string& join, const std::string& piece, const Record& pair) {
  const std::string copy = nodes.unused_name(join + "_zq_" + piece);
  copy_quantization(pair, nodes.copy_node(piece, copy));
  Names pieces = nodes.node(join).get<Names>("values");
  std::replace(pieces.begin(), pieces.end(), piece, copy);
  nodes.node(join).set("values", pieces);
  if (nodes.has_edge(piece, join)) nodes.remove_edge(piece, join);
  nodes.add_edge(copy, join);
}

// Whether `tensor` is the model input `input` that Identities, and MaxPools
// where `axis` is its batch or channel axis, moved (keeps_axis in the list).
bool kept_moves_of(const NodeList& list, const std::unordered_map<std::string, size_t>& producers, std::string tensor,
                   const std::string& input, int64_t axis) {
  if (tensor == input) return false;
  while (tensor != input) {
    const auto made = producers.find(tensor);
    if (made == producers.end() || list.inputs[made->second].empty()) return false;
    const std::string& op_type = list.op_types[made->second];
    if (op_type != "Identity" && !(op_type == "MaxPool" && axis < 2)) return false;
    tensor = list.inputs[made->second].front();
  }
  return true;
}

// The pair of the DequantizeLinear imported first among
// those reading with several positive scales, one for each entry along their
// axis, the integers of the model input `input` as moves that keep that axis
// moved them, where that is another node than the frame's.
std::optional<py::dict> first_scales_through_moves(const NodeFrame& frame, const Operand& x,
                                                   const std::string& input) {
  const Graph nodes = frame.graph();
  const Record source = nodes.node(input);
  const RawIntegers& raw = frame.importer().raw_integers();
  const Shape shape = source.output_shape();
  const auto producers = raw.onnx_nodes().producers();
  for (const auto& reading : raw.pair_readings(x.name)) {
    const py::object node = raw.onnx_nodes().nodes[reading.node];
    if (raw.onnx_nodes().op_types[reading.node] != "DequantizeLinear" || !nodes.has(reading.scale) ||
        !nodes.has(reading.zero)) {
      continue;
    }
    const Record s = nodes.node(reading.scale), z = nodes.node(reading.zero);
    if (!s.has("np_tensor") || !z.has("np_tensor") || !positive_scales(s["np_tensor"]) ||
        !py::array(z["np_tensor"]).dtype().equal(source["datatype"])) {
      continue;
    }
    const auto count = static_cast<int64_t>(py::array(s["np_tensor"]).size());
    const auto rank = static_cast<int64_t>(shape.size());
    int64_t axis = NodeFrame(frame.importer(), node).int_attribute("axis", 1);
    axis = axis < 0 ? axis + rank : axis;
    if (axis < 0 || axis >= rank || shape[static_cast<size_t>(axis)] != count ||
        py::array(z["np_tensor"]).size() != count ||
        !kept_moves_of(raw.onnx_nodes(), producers, raw.onnx_nodes().inputs[reading.node].front(), input, axis)) {
      continue;
    }
    if (node.is(frame.node())) return std::nullopt;
    return py::dict("quant_scale"_a = s["np_tensor"], "zero_point"_a = z["np_tensor"], "quant_axis"_a = axis);
  }
  return std::nullopt;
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
                                    " scales; only a DequantizeLinear or a quantized operator reading them "
                                    "with one positive scale and one zero point can follow it");
}

bool read_before_moves(const NodeFrame& frame, const Operand& x, const py::object& scale, const py::object& zero) {
  if (!x.node.has(kChangedQuantAxis) || !positive_pair(scale, zero)) return false;
  const auto chain = moved_chain(frame, x);
  if (!chain) return false;
  const Graph nodes = frame.graph();
  const std::string read = nodes.unused_name(frame.name() + "_zq_read_before_" + chain->moves.back());
  nodes.add_node(read, conversion("dequant", chain->source, nodes.node(chain->source),
                                  py::dict("quant_scale"_a = scale, "zero_point"_a = zero, "quant_axis"_a = 0),
                                  float32()));
  nodes.add_edge(chain->source, read);
  const double s = *single_value(scale), z = *single_value(zero);
  moved_from(frame, *chain, read, frame.name(), [&](const Record& move) { move_values(move, s, z); });
  // The moves are this reading's only: the node is their result.
  if (chain->alone) read_as_operand(frame, frame.operand(0), true);
  return true;
}

std::optional<Operand> read_before_moves(const NodeFrame& frame, const Operand& x, size_t position,
                                         const py::dict& pair) {
  if (!x.node.has(kChangedQuantAxis) || !positive_pair(pair["quant_scale"], pair["zero_point"])) return std::nullopt;
  const auto chain = moved_chain(frame, x);
  if (!chain) return std::nullopt;
  const auto read = read_again(frame, operand_of(frame.importer().nxgraph, chain->source), position, pair);
  if (!read) return std::nullopt;
  const std::string last = moved_from(frame, *chain, read->name, "", [&](const Record& move) {
    copy_quantization(read->node, move);
    move.erase(kChangedQuantAxis);
  });
  return operand_of(frame.importer().nxgraph, last);
}

std::optional<Operand> read_raw_moves(const NodeFrame& frame, const Operand& x, size_t position,
                                      const py::dict& pair) {
  const bool one_pair = single_value(pair["quant_scale"]) && single_value(pair["zero_point"]);
  if (raw_join(x.node)) {
    if (one_pair && read_raw_join(frame, x, position, pair)) return operand_of(frame.importer().nxgraph, x.name);
    return std::nullopt;
  }
  if (!(one_pair ? raw_move(x.node) : raw_axis_keeper(x.node))) return std::nullopt;
  const auto chain = chain_of(frame, x, one_pair ? raw_move : raw_axis_keeper);
  // Several scales are taken along the axis a DequantizeLinear gives them.
  const bool kept = frame.op_type() == "DequantizeLinear" && chain &&
                    keeps_axis(frame.graph(), *chain, Record(pair).get<int64_t>("quant_axis"));
  if (!chain || (!one_pair && !kept)) return std::nullopt;
  const auto labelled = [&](const Record& move) { copy_quantization(Record(pair), move); };
  const Operand source = operand_of(frame.importer().nxgraph, chain->source);
  // The joined integers carry the pair from their pieces on.
  if (raw_join(source.node)) {
    if (!one_pair || !read_raw_join(frame, source, position, pair)) return std::nullopt;
    for (const std::string& move : chain->moves) labelled(frame.graph().node(move));
    return operand_of(frame.importer().nxgraph, x.name);
  }
  // Of several such readings of a model input, the first labels it and the
  // moves; the others read the moved integers with their own.
  const auto first = one_pair ? std::nullopt : first_scales_through_moves(frame, x, chain->source);
  if (first && keeps_axis(frame.graph(), *chain, Record(*first).get<int64_t>("quant_axis"))) {
    copy_quantization(Record(*first), source.node);
    for (const std::string& move : chain->moves) copy_quantization(Record(*first), frame.graph().node(move));
    Names carried = chain->moves;
    carried.push_back(chain->source);
    carry_pair_through_raw(frame.importer(), carried);
    return std::nullopt;
  }
  const auto read = source.node.has("quant_scale") ? read_again(frame, source, position, pair) : std::nullopt;
  if (!read) {
    // The source takes the pair, or already carries it.
    if (!source.node.has("quant_scale")) labelled(source.node);
    for (const std::string& move : chain->moves) labelled(frame.graph().node(move));
    Names carried = chain->moves;
    carried.push_back(chain->source);
    carry_pair_through_raw(frame.importer(), carried);
    return operand_of(frame.importer().nxgraph, x.name);
  }
  return operand_of(frame.importer().nxgraph, moved_from(frame, *chain, read->name, "", labelled));
}

std::optional<FirstPair> first_pair_reading(const ONNXImporter& importer, const std::string& tensor,
                                            const py::handle& datatype) {
  const Graph nodes = importer.graph();
  for (const auto& reading : importer.raw_integers().pair_readings(tensor)) {
    if (!nodes.has(reading.scale) || !nodes.has(reading.zero)) continue;
    const Record s = nodes.node(reading.scale), z = nodes.node(reading.zero);
    if (s.has("np_tensor") && z.has("np_tensor") && positive_pair(s["np_tensor"], z["np_tensor"]) &&
        py::array(z["np_tensor"]).dtype().equal(datatype)) {
      return FirstPair{reading, py::dict("quant_scale"_a = s["np_tensor"], "zero_point"_a = z["np_tensor"],
                                         "quant_axis"_a = 0)};
    }
  }
  return std::nullopt;
}

namespace {

// The reading of the model input `x` as the B of a QLinearMatMul or QGemm with
// several positive scales imported first, and the pair
// along B's columns it reads them with.
std::optional<FirstPair> first_columns_reading(const ONNXImporter& importer, const Operand& x) {
  const Graph nodes = importer.graph();
  const RawIntegers& raw = importer.raw_integers();
  for (const auto& reading : raw.pair_readings(x.name)) {
    const std::string& op_type = raw.onnx_nodes().op_types[reading.node];
    const bool b = (op_type == "QLinearMatMul" || op_type == "QGemm") && reading.input == 3 &&
                   raw.onnx_nodes().inputs[reading.node][3] == x.name;
    if (!b || !nodes.has(reading.scale) || !nodes.node(reading.scale).has("np_tensor") ||
        !positive_scales(nodes.node(reading.scale)["np_tensor"])) {
      continue;
    }
    return FirstPair{reading, b_pair(NodeFrame(importer, raw.onnx_nodes().nodes[reading.node]), x)};
  }
  return std::nullopt;
}

}  // namespace

bool carry_first_pair(const NodeFrame& frame, const Operand& x, size_t position) {
  const bool raw_input = x.node.op() == "external" && unlabelled_integers(x.node);
  if (!raw_input && !computed_raw(x.node, raw_moves()) && !raw_join(x.node)) return false;
  auto first = first_pair_reading(frame.importer(), x.name, x.node["datatype"]);
  // With none, a model input read along B's columns takes the pair of the
  // first such reading.
  if (!first && raw_input) first = first_columns_reading(frame.importer(), x);
  // The frame's own reading gives them its pair as it reads them.
  const RawIntegers& raw = frame.importer().raw_integers();
  if (!first || (first->reading.input == position && raw.onnx_nodes().nodes[first->reading.node].is(frame.node()))) {
    return false;
  }
  if (!raw_input) return read_raw_moves(frame, x, position, first->pair).has_value();
  copy_quantization(Record(first->pair), x.node);
  carry_pair_through_raw(frame.importer(), {x.name});
  return true;
}

void refuse_unread_moves(const NodeFrame& frame, const Operand& x, const std::string& reading) {
  if (!computed_raw(x.node, raw_moves()) && !computed_raw(x.node, {"concat"})) return;
  raise_node_error(frame, "cannot read " + x.name + ", integers of no scale that moving or joining layers " +
                              "computed, " + reading);
}

void carry_pair_through_raw(const ONNXImporter& importer, const Names& labelled) {
  if (labelled.empty()) return;
  const Graph nodes = importer.graph();
  const Record pair = nodes.node(labelled.front());
  // Each move refused, with what it moves.
  std::vector<std::pair<std::string, std::string>> refused;
  std::vector<std::string> open(labelled.begin(), labelled.end());
  std::set<std::string> walked(labelled.begin(), labelled.end());
  while (!open.empty()) {
    const std::string next = open.back();
    open.pop_back();
    for (const std::string& neighbour : raw_neighbours(nodes, next)) {
      const Record node = nodes.node(neighbour);
      const bool known_piece = node.has("np_tensor") && !node.has("quant_scale") && is_integer_type(node["datatype"]);
      if (known_piece && nodes.node(next).op() == "concat") {
        label_known_piece(nodes, next, neighbour, nodes.node(next));
        continue;
      }
      const Record carried = nodes.node(next);
      const bool several = py::array(carried["quant_scale"]).size() > 1;
      if (walked.count(neighbour) != 0) {
        // The same scales wherever the walk reached them from, checked from the moved integers on.
        const bool after = moves_from(node, next);
        const std::string& moved = after ? next : neighbour;
        const std::string& move = after ? neighbour : next;
        const auto scales = several ? carried_scales(nodes, moved, move) : std::nullopt;
        if (several && !(scales && same_scales(nodes.node(move), *scales))) refused.emplace_back(move, moved);
        continue;
      }
      if (!unlabelled_integers(node)) continue;
      const auto scales = several ? carried_scales(nodes, next, neighbour) : std::nullopt;
      if (several && !scales) {
        refused.emplace_back(neighbour, next);
        continue;
      }
      copy_quantization(several ? Record(*scales) : carried, node);
      walked.insert(neighbour);
      open.push_back(neighbour);
    }
  }
  if (refused.empty()) return;
  const auto& [move, moved] = refused.front();
  // A layer the reader made (for a node, as a Gather's slice, or on its own)
  // moves the integers it moved.
  std::string said = moved;
  const auto made = [&](const std::string& layer) {
    return importing::made_name(layer) || importer.line_name(layer) != layer;
  };
  for (auto from = moved_by(nodes.node(said)); made(said) && from; from = moved_by(nodes.node(said))) said = *from;
  raise_value_error("Node " + importer.line_name(move) + ": it moves " + importer.line_name(said) +
                    ", integers of a model input that a reading gives " +
                    std::to_string(py::array(pair["quant_scale"]).size()) +
                    " scales along an axis; only a layer that leaves each integer where it is may move them then");
}

std::string raw_integers_source(const Graph& nodes, const std::string& name) {
  std::string source = name;
  while (raw_move(nodes.node(source)) && nodes.has(nodes.node(source).text(moved_key(nodes.node(source))))) {
    source = nodes.node(source).text(moved_key(nodes.node(source)));
  }
  return source;
}

bool takes_pair(const Graph& nodes, const std::string& name) {
  const Record piece = nodes.node(name);
  if (!is_integer_type(piece["datatype"])) return false;
  if (piece.has("quant_scale") || piece.has("np_tensor")) return true;
  const Record from = nodes.node(raw_integers_source(nodes, name));
  if (!raw_join(from)) return from.op() == "external";
  const Names pieces = from.get<Names>("values");
  return std::all_of(pieces.begin(), pieces.end(),
                     [&](const std::string& joined) { return nodes.has(joined) && takes_pair(nodes, joined); });
}

void refuse_changed_quant_axes(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    if (node.has(kChangedQuantAxis)) raise_value_error(node.text(kChangedQuantAxis));
  }
}

}  // namespace zk::onnx_reader
