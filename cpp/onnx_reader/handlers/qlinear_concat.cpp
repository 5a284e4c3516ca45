// QLinearConcat: a quantized "concat" of the tensors at inputs 2, 5, 8, ...,
// each followed by its scale and zero point; folded when every tensor is known.
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"
#include "onnx_reader/quantized/quantized_moves.h"

namespace zk::onnx_reader {
namespace {

// A tensor's own scale and zero point fill only the keys its producer lacks.
void annotate_missing(const NodeFrame& frame, const Record& node, size_t position) {
  if (!node.has("quant_scale")) node.set("quant_scale", known_scale(frame, position + 1));
  if (!node.has("zero_point")) node.set("zero_point", known_input(frame, position + 2, "zero point"));
  if (!node.has("quant_axis")) node.set("quant_axis", 0);
}

// The piece's integers as the node reads them, where they carry parameters
// other than the known ones it gives them, or are moved from a source of none;
// a pair computed at run time is not compared.
std::optional<Operand> read_piece(const NodeFrame& frame, const Operand& piece, size_t position) {
  if (!frame.operand(position + 1).known() || !frame.operand(position + 2).known()) return std::nullopt;
  const py::dict pair = reading_pair(frame, position + 1, position + 2);
  if (auto read = read_again(frame, piece, position, pair)) return read;
  return read_raw_moves(frame, piece, position, pair);
}

std::string joined_format(const std::vector<Operand>& values) {
  for (const char* format : {"nchw", "nhwc"}) {
    bool all = true;
    for (const auto& value : values) all = all && value.node.text("format") == format;
    if (all) return format;
  }
  return "none";
}

void import_qlinear_concat(const NodeFrame& frame) {
  std::vector<Operand> values;
  Names names;
  for (size_t position = 2; position < frame.input_count(); position += 3) {
    const Operand given = frame.operand(position);
    const auto read = read_piece(frame, given, position);
    if (!read) {
      refuse_unread_moves(frame, given, kUnfollowedReading);
      annotate_missing(frame, given.node, position);
    }
    values.push_back(read.value_or(given));
    names.push_back(values.back().name);
  }
  if (values.empty()) raise_node_error(frame, "no tensor to concatenate");
  Shape out = NodeFrame::full_shape(values.front());
  const auto rank = static_cast<int64_t>(out.size());
  int64_t axis = frame.int_attribute("axis", 0);
  if (axis < 0) axis += rank;
  if (axis < 0 || axis >= rank) raise_node_error(frame, "axis " + std::to_string(axis) + " is outside the input");
  for (size_t k = 1; k < values.size(); ++k) {
    const Shape shape = NodeFrame::full_shape(values[k]);
    if (static_cast<int64_t>(shape.size()) != rank) raise_node_error(frame, "the joined tensors differ in rank");
    out[axis] += shape[axis];
  }
  py::dict record;
  record["op"] = "concat";
  record["values"] = names;
  record["axis"] = axis;
  record["datatype"] = values.front().node["datatype"];
  record["format"] = joined_format(values);
  record["output_shape"] = out;
  add_quantization(frame, record, 0, 1);
  const Record node = add_layer(frame, frame.name(), record, names);
  if (out.size() > 4) {
    if (out.front() != 1 || axis == 0) {
      raise_value_error("Unable to handle, 5-dim layer " + frame.label() + ", please trim the model before this node.");
    }
    node.set("base_shape", out);
    node.set("output_shape", Shape(out.begin() + 1, out.end()));
    node.set("base_axis", axis);
    node.set("axis", axis - 1);
  }
  if (!importing::small_enough_to_fold(out)) return;
  py::list known;
  for (const auto& value : values) {
    if (!value.known()) return;
    known.append(np_call("copy", value.value()));
  }
  // Known values of full-shape tensors lost their leading 1: join them along the node's own axis.
  node.set("np_tensor", np_call("concatenate", known, py::arg("axis") = node.get<int64_t>("axis")));
}

}  // namespace

void bind_qlinear_concat_handler(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"QLinearConcat", &requiring<5, import_qlinear_concat>}});
}

}  // namespace zk::onnx_reader
