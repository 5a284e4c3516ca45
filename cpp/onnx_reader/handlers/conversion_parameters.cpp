/*
 * Works out the integer type a QuantizeLinear produces and the axis its scales lie along, raising
 * a node error where the attributes conflict. quantized_type takes the type from given_type, which
 * reads output_dtype, the zero point or a uint8 default, and then accepts only four integer types.
 * scales_axis resolves a negative axis against the input's rank.
 */
#include "onnx_reader/handlers/conversion_parameters.h"

#include <string>

#include "core/array.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

std::string text_of(const py::handle& type) { return py::str(type).cast<std::string>(); }

// onnxruntime refuses an output_dtype other than the zero point's type.
py::object given_type(const NodeFrame& frame, const std::optional<Operand>& zero) {
  // A code of 0 is the default and means output_dtype is unset. The type then comes from the zero
  // point, or is uint8 when there is none.
  const int64_t code = frame.int_attribute("output_dtype", 0);
  if (code == 0) return zero ? zero->node["datatype"] : dtype("uint8");
  const py::object type = element_type(py::int_(code), "QuantizeLinear " + frame.label());
  // A conflict is possible only when a zero point is present; with none, the given type stands.
  if (zero && !zero->node["datatype"].equal(type)) {
    raise_node_error(frame, "the zero point " + zero->name + " is " + type_text(zero->node["datatype"]) +
                                ", not the " + type_text(type) + " its output_dtype gives");
  }
  return type;
}

}  // namespace

py::object quantized_type(const NodeFrame& frame, const std::optional<Operand>& zero) {
  const py::object type = given_type(frame, zero);
  // The operator may name a valid element type that is not one of these four; that type is still
  // refused below.
  for (const char* name : {"uint8", "int8", "uint16", "int16"}) {
    if (type.equal(dtype(name))) return type;
  }
  raise_node_error(frame, "QuantizeLinear gives integers of uint8, int8, uint16 or int16, not " + type_text(type));
}

int64_t scales_axis(const NodeFrame& frame, const Operand& x, const Shape& shape, bool several) {
  const int64_t given = frame.int_attribute("axis", 1);
  const auto rank = static_cast<int64_t>(shape.size());
  // For example, axis -1 on a rank-4 shape gives 3. With a single scale the range is not checked,
  // so the returned axis can then fall outside [0, rank).
  const int64_t axis = given < 0 ? given + rank : given;
  if (several && (axis < 0 || axis >= rank)) {
    raise_node_error(frame, "the scales " + frame.input(1) + " lie along axis " + std::to_string(given) +
                                ", which its input " + x.name + " of shape " + text_of(py::cast(shape)) +
                                " does not have");
  }
  return axis;
}

}  // namespace zk::onnx_reader
