/*
 * Folds constant values with numpy. Quantized integers are turned into the real numbers they
 * encode by dequantize and computed on as reals. quantize or quantize_linear turn them back: they
 * divide by the scale, round, add the zero point, clip to the integer type's range and convert
 * through in_type. along_axis reshapes per-axis scales and zero points so they broadcast along the
 * quantized dimension. A folding pass reads a node's value as reals with real_value and writes its
 * result back in the node's datatype with store_folded.
 */
#include "importing/folding.h"

#include "core/array.h"
#include "core/errors.h"

namespace zk {

bool is_integer_type(const py::handle& type_or_array) {
  // Takes an array, whose dtype is used, or anything numpy.dtype accepts, such as "int8". Kind "i"
  // is signed and "u" unsigned, so bool and float types are not integer types.
  py::object type = is_array(type_or_array) ? type_or_array.attr("dtype") : numpy().attr("dtype")(type_or_array);
  const auto kind = type.attr("kind").cast<std::string>();
  return kind == "i" || kind == "u";
}

namespace {

int64_t size_of(const py::handle& array) { return np_call("size", array).cast<int64_t>(); }

// Quantization parameters shaped to broadcast along `axis` of a value of `rank` dimensions.
py::object along_axis(const py::handle& params, int64_t rank, int64_t axis) {
  py::array values = as_array(params);
  // A single scale or zero point broadcasts as it is, so the axis is checked only when there are
  // several.
  if (size_of(values) <= 1) return std::move(values);
  if (axis < 0 || axis >= rank) {
    raise_value_error(py::str("Quantized dimension {} is outside a tensor of rank {}").format(axis, rank));
  }
  // For rank 4 and axis 0 the shape is {-1, 1, 1, 1}: the values fill dimension 0 and broadcast
  // over the rest.
  Shape shape(static_cast<size_t>(rank), 1);
  shape[static_cast<size_t>(axis)] = -1;
  return reshape(values, shape);
}

// A record without quant_axis is quantized along dimension 0.
int64_t quant_axis(const Record& node) { return node.get_or<int64_t>("quant_axis", 0); }

// Rounds half away from zero, as the interpreter's quantizer does.
py::object round_away(const py::handle& value) {
  // -2.5 gives floor(3.0) = 3, then times sign -1, so -3; 2.4 gives floor(2.9) = 2.
  py::object half_up = np_call("floor", np_call("add", np_call("absolute", value), 0.5));
  return np_call("multiply", np_call("sign", value), half_up);
}

py::object activate(const py::handle& value, const std::string& activation) {
  if (activation == "relu") return np_call("maximum", value, 0);
  if (activation == "relu6") return np_call("minimum", np_call("maximum", value, 0), 6);
  if (activation == "tanh") return np_call("tanh", value);
  // Any other activation, "linear" included, leaves the value unchanged.
  return py::reinterpret_borrow<py::object>(value);
}

bool all_of(const py::object& test) { return truthy(np_call("all", test)); }

// A zero or non-finite scale encodes no real numbers: such integers fold as
// they are, and no value is divided by the scale.
bool encodes_real_numbers(const Record& node) {
  if (!is_quantized(node)) return false;
  const py::object scale = as_array(node["quant_scale"]);
  // A single zero or non-finite scale among several makes the whole node encode no real numbers.
  return all_of(np_call("logical_and", np_call("isfinite", scale), np_call("not_equal", scale, 0)));
}

// `value` in the element type `type`: a complex value in a real type, or a
// float that an integer type cannot hold (its cast is undefined), is refused.
py::object in_type(const std::string& name, const py::handle& value, const py::object& type) {
  const py::array array = as_array(value);
  const char from = array.dtype().kind();
  const bool to_integer = is_integer_type(type);
  const py::object dtype = numpy().attr("dtype")(type);
  const auto refuse = [&](const std::string& what) {
    raise_value_error("Folding node " + name + " gives " + what + ", which its element type " +
                      py::str(dtype).cast<std::string>() + " cannot hold");
  };
  if (from == 'c' && dtype.attr("kind").cast<std::string>() != "c") refuse("complex values");
  // Only a float going to an integer type is range-checked here; the limits come from numpy.iinfo.
  if (from == 'f' && to_integer) {
    const py::object limits = numpy().attr("iinfo")(type);
    if (!all_of(np_call("isfinite", array))) refuse("a value that is not finite");
    // The bounds are open at min - 1 and max + 1, because astype truncates toward zero: for int8,
    // 127.9 passes and becomes 127, while 128.0 is refused.
    const bool fits = all_of(np_call("greater", array, limits.attr("min").cast<double>() - 1)) &&
                      all_of(np_call("less", array, limits.attr("max").cast<double>() + 1));
    if (!fits) refuse("a value past its range");
  }
  return array.attr("astype")(type);
}

py::object quantize(const std::string& name, const Record& node, const py::handle& value) {
  const py::object type = node["datatype"];
  const int64_t rank = np_call("ndim", value).cast<int64_t>();
  py::object scale = along_axis(node["quant_scale"], rank, quant_axis(node));
  py::object zero = along_axis(node["zero_point"], rank, quant_axis(node));
  // With value 1.0, scale 0.5 and zero point 3, this gives round_away(2.0) + 3 = 5, which is then
  // clipped.
  py::object steps = np_call("add", round_away(np_call("divide", value, scale)), zero);
  py::object limits = numpy().attr("iinfo")(type);
  // Clipping saturates infinities to the type's limits but keeps NaN, so in_type refuses only a
  // NaN as not finite.
  return in_type(name, np_call("clip", steps, limits.attr("min"), limits.attr("max")), type);
}

}  // namespace

bool is_quantized(const Record& node) {
  if (!node.has("quant_scale") || !node.has("zero_point")) return false;
  const int64_t scales = size_of(node["quant_scale"]);
  // Three scales with one zero point, or no scales at all, make the node unquantized.
  return scales > 0 && size_of(node["zero_point"]) == scales;
}

py::object dequantize(const py::handle& value, const py::handle& scale, const py::handle& zero_point, int64_t axis) {
  const int64_t rank = np_call("ndim", value).cast<int64_t>();
  // Widened first: narrow integers of one type would wrap around (int8 -128 - 1).
  py::object offset =
      np_call("subtract", value, along_axis(zero_point, rank, axis), py::arg("dtype") = dtype("int64"));
  return np_call("multiply", offset, along_axis(scale, rank, axis));
}

py::object quantize_linear(const std::string& name, const py::handle& value, const py::handle& scale,
                           const py::handle& zero_point, int64_t axis, const py::handle& type) {
  const int64_t rank = np_call("ndim", value).cast<int64_t>();
  py::object steps;
  {
    const QuietNumpy quiet;  // x / 0 is an infinity, which saturates, or NaN, which is refused
    const py::object quotient = np_call("divide", value, along_axis(scale, rank, axis));
    // The zero point takes the quotient's float type so the sum stays in float arithmetic until it
    // is clipped.
    const py::object zero = along_axis(zero_point, rank, axis).attr("astype")(quotient.attr("dtype"));
    // rint rounds half to even, unlike round_away: 2.5 gives 2 and 3.5 gives 4.
    steps = np_call("add", np_call("rint", quotient), zero);
  }
  const py::object limits = numpy().attr("iinfo")(type);
  const py::object saturated = np_call("clip", steps, limits.attr("min"), limits.attr("max"));
  return in_type(name, saturated, py::reinterpret_borrow<py::object>(type));
}

py::object real_value(const Record& node) {
  py::object value = node["np_tensor"];
  // Non-integer values, and integers without a usable scale, are returned as the stored object
  // itself.
  if (!is_integer_type(as_array(value)) || !encodes_real_numbers(node)) return value;
  return dequantize(value, node["quant_scale"], node["zero_point"], quant_axis(node));
}

void store_folded(const std::string& name, const Record& node, const py::handle& value,
                  const std::string& activation) {
  // The activation acts on real values before requantizing, so relu on an int8 node clamps at real
  // 0, not at the zero point.
  py::object result = activate(value, activation);
  const py::object type = node["datatype"];
  // Requantized only when the datatype is an integer type with finite, nonzero scales; a float
  // datatype, for example, goes straight to in_type.
  if (is_integer_type(type) && encodes_real_numbers(node)) {
    node.set("np_tensor", quantize(name, node, result));
    return;
  }
  node.set("np_tensor", in_type(name, result, type));
}

}  // namespace zk
