// QuantizeLinear and DequantizeLinear: one "quant" or "dequant" node that
// carries the scale, zero point and axis read from the constant inputs.
#include <optional>
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "onnx_reader/handlers/conversion_parameters.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"
#include "onnx_reader/quantized/quantized_moves.h"
#include "onnx_reader/quantized/quantized_reading.h"

namespace zk::onnx_reader {

using namespace pybind11::literals;

namespace {

// onnxruntime refuses a zero point that is not integers, and one of another
// type than the integers a dequantize reads.
void require_zero_point_type(const NodeFrame& frame, const Operand& x, const py::object& zero_type,
                             bool quantizes) {
  const py::object read = x.node["datatype"];
  const bool fits = quantizes ? is_integer_type(zero_type) : !is_integer_type(read) || read.equal(zero_type);
  if (fits) return;
  raise_node_error(frame, "the zero point " + frame.input(2) + " is " + py::str(zero_type).cast<std::string>() +
                              (quantizes ? ", not integers" : ", not the " + py::str(read).cast<std::string>() +
                                                                   " of the integers " + x.name + " it reads"));
}

// The scale a dequantize reads `x` with. A known value's integers become float
// values, read through a scale the file holds (positive_label) where theirs
// lies below float32's normal numbers: only a finite one is needed then.
py::object dequantize_scale(const NodeFrame& frame, const Operand& x) {
  if (!x.known()) return known_scale(frame, 1);
  const py::object scales = typed_scale(frame, 1);
  if (np_call("all", np_call("isfinite", scales)).cast<bool>()) return scales;
  raise_node_error(frame, "the scale " + frame.input(1) + " holds a value that is not finite");
}

// A dequantize without a zero point reads with int32 zeros.
void import_conversion(const NodeFrame& frame, const char* op, bool quantizes) {
  if (frame.has_attribute("block_size")) raise_node_error(frame, "blocked quantization is not supported");
  const Operand x = frame.operand(0);
  const Operand scale = frame.operand(1);
  const Shape shape = NodeFrame::full_shape(x);
  std::optional<Operand> zero;
  py::object zero_point = py::none();
  // An empty name leaves the zero point out, as a missing input does.
  if (frame.optional_input(2)) {
    zero = frame.operand(2);
    frame.refuse_cut_value(*zero, "zero point");
    if (!zero->known()) {
      raise_value_error("Cannot retrieve zero point " + zero->name + " for node " + frame.label() +
                        ": it is not a constant");
    }
    zero_point = known_parameter(frame, 2, "zero point");
    require_zero_point_type(frame, x, py::array(zero_point).dtype(), quantizes);
  }
  const py::object datatype = quantizes ? quantized_type(frame, zero) : dtype("float32");
  if (!zero) zero_point = np_call("zeros", 1, py::arg("dtype") = quantizes ? datatype : dtype("int32"));
  frame.refuse_cut_value(scale, "scale");
  if (!scale.known()) {
    raise_value_error("Cannot retrieve scale " + scale.name + " for node " + frame.label() + ": it is not a constant");
  }
  const py::object scales = quantizes ? typed_scale(frame, 1) : dequantize_scale(frame, x);
  // Integers computed at run time carry the scale into the file; a known value folds.
  if (quantizes && !x.known()) require_output_scale(frame, 1, scales);
  const bool several = py::array(scales).size() > 1;
  const int64_t axis = scales_axis(frame, x, shape, several);
  // Integers whose axis a move changed are read before the moves.
  if (!quantizes && read_before_moves(frame, x, scales, zero_point)) return;
  // Raw integers moved or joined that take another reading's pair are read
  // again from it, else they take the reading's own pair at their source, as a
  // quantized operator's do (a scale of 0 or a negative one as integers carry
  // it); a model input's take theirs after the walk (clean_quant_dequant).
  const py::dict pair("quant_scale"_a = scales, "zero_point"_a = zero_point, "quant_axis"_a = several ? axis : 0);
  const py::dict labels = unwritable_scale(scales) ? magnitude_pair(pair) : pair;
  const bool carried = !quantizes && x.node.op() != "external" && carry_first_pair(frame, x, 0);
  auto moved = quantizes || carried ? std::nullopt : read_raw_moves(frame, x, 0, labels);
  if (!quantizes && !moved && !carried) refuse_unread_moves(frame, x, kUnfollowedReading);
  const Operand read = moved.value_or(x);
  py::dict record;
  record["op"] = op;
  record["x"] = read.name;
  record["quant_scale"] = scales;
  record["zero_point"] = zero_point;
  record["quant_axis"] = axis;
  record["datatype"] = datatype;
  record["format"] = x.node["format"];
  record["output_shape"] = shape;
  const Record node = frame.emit(record, {read.name});
  // The 5-D rule drops the leading axis, which holds one element.
  if (node.has("base_shape") && axis > 0) node.set("quant_axis", axis - 1);
}

void import_quantize_linear(const NodeFrame& frame) { import_conversion(frame, "quant", true); }

void import_dequantize_linear(const NodeFrame& frame) { import_conversion(frame, "dequant", false); }

}  // namespace

void bind_quantize_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names,
                {{"QuantizeLinear", &requiring<2, import_quantize_linear>}, {"DequantizeLinear", &requiring<2, import_dequantize_linear>}});
}

}  // namespace zk::onnx_reader
