// Concat joins its inputs along one axis; every input it keeps is linked, and
// the result is folded when every kept input is known.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/graph_edits.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"
#include "onnx_reader/quantized/integer_reading.h"
#include "onnx_reader/quantized/quantized_moves.h"
#include "onnx_reader/quantized/quantized_reading.h"

using namespace pybind11::literals;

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

bool quantized(const Operand& piece) {
  return is_integer_type(piece.node["datatype"]) && piece.node.has("quant_scale") && piece.node.has("zero_point");
}

// Integers of no scale, joined with quantized ones: they are read as they are.
bool raw_integers(const Operand& piece) {
  return is_integer_type(piece.node["datatype"]) && !piece.node.has("quant_scale");
}

// Whether the raw integers `piece`, computed at run time, can take `labels` of
// one scale and zero point, as a quantized operator reading them does: a model
// input, or layers that only move or join such integers, whether or not a
// reader listed earlier gave them a pair already.
bool takes_labels(const NodeFrame& frame, const Operand& piece, const py::dict& labels) {
  return takes_pair(frame.graph(), piece.name) && single_value(labels["quant_scale"]) &&
         single_value(labels["zero_point"]);
}

// The raw integers `piece` (the `i`th) carrying `labels`, the scale and zero
// point the joined result reads them with: a copy of known ones, a model input
// itself. ValueError naming the Concat for others computed at run time.
std::string labelled_copy(const NodeFrame& frame, const Operand& piece, size_t i, const py::dict& labels) {
  if (!piece.known()) {
    if (takes_labels(frame, piece, labels)) return read_with(frame, piece, i, labels).name;
    raise_node_error(frame, "Concat joins " + piece.name +
                                ", integers of no scale computed at run time, with quantized integers");
  }
  const Graph nodes = frame.graph();
  const std::string name = nodes.unused_name(frame.name() + "_zq_piece_" + std::to_string(i));
  const Record copy = nodes.copy_node(piece.name, name);
  for (const auto& [key, value] : labels) copy.set(py::str(key).cast<std::string>().c_str(), value);
  return name;
}

// Parameters along the joined axis: each piece's own there, a single value
// repeated over the piece's size, and scale 1 and zero point 0 over raw integers
// (a labelled copy of which `names` takes). Nothing where a piece holds them
// along another axis or is neither.
void join_along_axis(const NodeFrame& frame, const std::vector<Operand>& pieces, const Operand& first, int64_t axis,
                     py::dict& pair, Names& names) {
  py::list scales;
  py::list zeros;
  const py::dict unit("quant_scale"_a = np_call("ones", 1, py::arg("dtype") = first.node["quant_scale"].attr("dtype")),
                      "zero_point"_a = np_call("zeros", 1, py::arg("dtype") = first.node["zero_point"].attr("dtype")),
                      "quant_axis"_a = 0);
  for (const Operand& piece : pieces) {
    if (!quantized(piece) && !raw_integers(piece)) return;
    const Record labels = quantized(piece) ? piece.node : Record(unit);
    const int64_t size = NodeFrame::full_shape(piece)[static_cast<size_t>(axis)];
    for (auto [key, joined] : {std::pair{"quant_scale", scales}, std::pair{"zero_point", zeros}}) {
      py::array values = np_call("ravel", labels[key]);
      if (values.size() == 1) {
        values = np_call("repeat", values, size);
      } else if (values.size() != size || piece.node.get<int64_t>("quant_axis") != held_axis(piece, axis)) {
        return;
      }
      joined.append(values);
    }
  }
  pair["quant_scale"] = np_call("concatenate", scales).attr("astype")(first.node["quant_scale"].attr("dtype"));
  pair["zero_point"] = np_call("concatenate", zeros).attr("astype")(first.node["zero_point"].attr("dtype"));
  pair["quant_axis"] = held_axis(first, axis);
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (raw_integers(pieces[i])) names[i] = labelled_copy(frame, pieces[i], i, unit);
  }
}

// Joined integers keep their values, whatever scale and zero point each piece
// has. With scales along the joined axis, the result holds each piece's there.
// Otherwise it carries those of the first quantized piece (a single scale along
// no axis; its first where it has them along the joined axis and another piece
// has not), and a piece quantized otherwise is read as integers of that pair:
// dequantized and quantized again by it, a reading the clean-up computes from
// the piece's own parameters; a copy of raw integer constants carries that pair.
// The names the result reads, piece by piece; `pair` receives the result's
// parameters.
Names joined_names(const NodeFrame& frame, const std::vector<Operand>& pieces, int64_t axis, py::dict& pair) {
  Names names;
  for (const Operand& piece : pieces) names.push_back(piece.name);
  const auto first = std::find_if(pieces.begin(), pieces.end(), quantized);
  if (first == pieces.end()) return names;
  copy_quantization(first->node, Record(pair));
  if (py::len(np_call("ravel", pair["quant_scale"])) == 1) {
    pair["quant_axis"] = 0;
  } else if (Record(pair).get<int64_t>("quant_axis") == held_axis(*first, axis)) {
    pair.clear();
    join_along_axis(frame, pieces, *first, axis, pair, names);
    if (pair.size() != 0) return names;
    // Some piece holds its scales along another axis: the result reads them all
    // with one pair, the first piece's first.
    for (const char* key : {"quant_scale", "zero_point"}) {
      pair[key] = np_call("ravel", first->node[key])[py::slice(0, 1, 1)];
    }
    pair["quant_axis"] = 0;
  }
  const Graph nodes = frame.graph();
  for (size_t i = 0; i < pieces.size(); ++i) {
    const Operand& piece = pieces[i];
    if (raw_integers(piece)) names[i] = labelled_copy(frame, piece, i, pair);
    if (!quantized(piece)) continue;
    const py::dict read = conversion("dequant", piece.name, piece.node, pair, dtype("float32"));
    if (!reads_other_parameters(Record(read), piece.node)) continue;
    const std::string base = frame.name() + "_zq_piece_" + std::to_string(i);
    const std::string dequant = nodes.unused_name(base + "_read");
    add_layer(frame, dequant, read, {piece.name});
    names[i] = nodes.unused_name(base);
    add_layer(frame, names[i], conversion("quant", dequant, piece.node, pair, first->node["datatype"]), {dequant});
  }
  return names;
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
  const Shape output_shape = importing::joined_shape(shapes, axis, frame.label());
  inputs = kept_pieces(frame, inputs);
  py::dict pair;
  const Names values = joined_names(frame, inputs, axis, pair);
  py::dict record;
  record["op"] = "concat";
  record["values"] = values;
  record["axis"] = axis;
  record["datatype"] = inputs.front().node["datatype"];
  record["format"] = joined_tag(inputs);
  record["output_shape"] = output_shape;
  for (const auto& [key, value] : pair) record[key] = value;
  const Record node = frame.emit(record, values);
  // The 5-D rule drops the leading 1, which cannot be the axis then.
  if (node.has("base_shape")) {
    if (axis == 0) raise_five_dim_error(frame.label());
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
