// Integers read with other parameters than their own are the same integers:
// scale2 * (q - zero2) = (scale1 * (q - zero1)) * scale2 / scale1 + scale2 * (zero1 - zero2),
// a multiply and an add after the dequantize by the integers' own parameters.
#include "onnx_reader/quantized/quantized_reading.h"

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "core/array.h"
#include "core/errors.h"

namespace zk::onnx_reader {

std::optional<py::object> along_axis(const Record& node, const char* key) {
  const py::array values = as_array(np_call("ravel", node[key]), "float64");
  const auto count = static_cast<int64_t>(values.size());
  if (count == 1) return values;
  if (count == 0 || !node.has("output_shape")) return std::nullopt;
  const Shape shape = node.output_shape();
  const auto axis = node.get<int64_t>("quant_axis");
  if (axis < 0 || axis >= static_cast<int64_t>(shape.size()) || shape[static_cast<size_t>(axis)] != count) {
    return std::nullopt;
  }
  Shape broadcast(shape.size(), 1);
  broadcast[static_cast<size_t>(axis)] = count;
  return reshape(values, broadcast);
}

namespace {

// The scale and zero point of a node as float64 values: one value, or several
// along its quant_axis, shaped to broadcast over its output.
struct Reading {
  py::object scale;
  py::object zero;
};

std::optional<Reading> reading_of(const Record& node) {
  auto scale = along_axis(node, "quant_scale");
  auto zero = along_axis(node, "zero_point");
  if (!scale || !zero) return std::nullopt;
  return Reading{std::move(*scale), std::move(*zero)};
}

bool same_value(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool same_values(const py::object& a, const py::object& b) {
  const py::tuple both = np_call("broadcast_arrays", a, b);
  return np_call("array_equal", both[0], both[1], py::arg("equal_nan") = true).cast<bool>();
}

// What the integers' own reading is multiplied by and then shifted by.
struct Rescaling {
  py::object ratio;
  py::object shift;
};

Rescaling rescaling_of(const Reading& own, const Reading& held) {
  const QuietNumpy quiet;
  return Rescaling{np_call("divide", own.scale, held.scale),
                   np_call("multiply", own.scale, np_call("subtract", held.zero, own.zero))};
}

bool all_of(const char* test, const py::object& values) { return np_call("all", np_call(test, values)).cast<bool>(); }

std::string values_text(const py::object& values) {
  const py::array flat = np_call("ravel", values);
  if (flat.size() == 1) return py::str(flat[py::int_(0)]);
  return py::str(np_call("array2string", flat, py::arg("separator") = ", "));
}

// The file multiplies and adds in float32: every value past its range, and
// every one that would fall below its normal numbers, is lost there.
bool holds_in_float32(const py::object& values) {
  const QuietNumpy quiet;
  const py::object narrowed = np_call("abs", as_array(values, "float32"));
  const py::object tiny = np_call("finfo", dtype("float32")).attr("tiny");
  const py::object normal =
      np_call("logical_and", np_call("isfinite", narrowed), np_call("greater_equal", narrowed, tiny));
  return np_call("all", np_call("logical_or", normal, np_call("equal", values, 0))).cast<bool>();
}

void require_finite(const Rescaling& rescaling, const Record& dequant, const Record& tensor,
                    const std::string& reader) {
  const std::string reading = reader + " with " + pair_text(dequant) + " integers quantized with " + pair_text(tensor);
  if (!all_of("isfinite", rescaling.ratio) || !all_of("isfinite", rescaling.shift)) {
    raise_value_error(reading + "; that scale leaves nothing to compute its values from");
  }
  if (!holds_in_float32(rescaling.ratio) || !holds_in_float32(rescaling.shift)) {
    raise_value_error(reading + "; the ratio of those scales or the shift of those zero points lies past float32");
  }
}

// Adds `name`, the element-wise `op` of `x` and the constant `value`, shaped and
// typed as `like`.
void add_step(const Graph& nodes, const std::string& name, const char* op, const std::string& x,
              const std::string& constant_name, const py::object& value, const Record& like) {
  py::dict constant;
  constant["op"] = "constant";
  constant["datatype"] = like["datatype"];
  constant["format"] = like["format"];
  // One value for every entry, or one along an axis: of the data's rank either way.
  const py::array held = reshape(as_array(value, "float32"), py::array(value).size() == 1
                                                                 ? Shape(like.output_shape().size(), 1)
                                                                 : array_shape(value));
  constant["output_shape"] = array_shape(held);
  constant["np_tensor"] = held;
  nodes.add_node(constant_name, constant);
  py::dict step;
  step["op"] = op;
  step["x"] = x;
  step["y"] = constant_name;
  step["datatype"] = like["datatype"];
  step["format"] = like["format"];
  step["output_shape"] = like.output_shape();
  if (like.has("base_shape")) step["base_shape"] = like["base_shape"];
  nodes.add_node(name, step);
  nodes.add_edge(x, name);
  nodes.add_edge(constant_name, name);
}

}  // namespace

std::string pair_text(const Record& node) {
  return "scale " + values_text(node["quant_scale"]) + " and zero point " + values_text(node["zero_point"]);
}

bool float32_scale(const py::handle& scale) {
  const QuietNumpy quiet;
  const py::object narrowed = np_call("abs", as_array(scale, "float32"));
  const py::object tiny = np_call("finfo", dtype("float32")).attr("tiny");
  const py::object normal = np_call("logical_or", np_call("equal", narrowed, 0), np_call("greater_equal", narrowed, tiny));
  return np_call("all", np_call("logical_and", np_call("isfinite", narrowed), normal)).cast<bool>();
}

bool unwritable_scale(const py::handle& scale) {
  const QuietNumpy quiet;
  const py::array values = as_array(scale, "float32");
  if (!np_call("all", np_call("isfinite", values)).cast<bool>()) return false;
  return !float32_scale(values) || np_call("any", np_call("less_equal", values, 0)).cast<bool>();
}

py::object positive_label(const py::handle& scale) {
  const py::array values = as_array(scale, "float32");
  const py::object magnitude = np_call("abs", values);
  const py::object tiny = np_call("finfo", dtype("float32")).attr("tiny");
  const py::object normal = np_call("maximum", magnitude, tiny);
  const py::object label = np_call("where", np_call("equal", values, 0), py::float_(1.0), normal);
  return label.attr("astype")(values.dtype());
}

bool reads_other_parameters(const Record& dequant, const Record& tensor) {
  if (!tensor.has("quant_scale") || !tensor.has("zero_point")) return false;
  // The very arrays (a tensor took them from this node, both read one initializer):
  // the same reading where they lie along the same axis or hold one value each.
  const py::object scale = dequant["quant_scale"];
  const py::object zero = dequant["zero_point"];
  if (scale.is(tensor["quant_scale"]) && zero.is(tensor["zero_point"])) {
    const bool one_each = py::array(scale).size() == 1 && py::array(zero).size() == 1;
    if (one_each || (tensor.has("quant_axis") && dequant["quant_axis"].equal(tensor["quant_axis"]))) return false;
  }
  if (dequant.has("output_shape") && tensor.has("output_shape") && dequant.output_shape() != tensor.output_shape()) {
    return false;
  }
  // One value each, the common case, compared without numpy's broadcasting.
  const auto scales = std::pair{single_value(scale), single_value(tensor["quant_scale"])};
  const auto zeros = std::pair{single_value(zero), single_value(tensor["zero_point"])};
  if (scales.first && scales.second && zeros.first && zeros.second) {
    return !same_value(*scales.first, *scales.second) || !same_value(*zeros.first, *zeros.second);
  }
  const auto own = reading_of(dequant);
  const auto held = reading_of(tensor);
  if (!own || !held) return false;
  return !same_values(own->scale, held->scale) || !same_values(own->zero, held->zero);
}

void require_readable(const Record& dequant, const Record& tensor, const std::string& reader) {
  const auto own = reading_of(dequant);
  const auto held = reading_of(tensor);
  if (own && held) require_finite(rescaling_of(*own, *held), dequant, tensor, reader);
}

void read_with_own_parameters(const Graph& nodes, const std::string& name, const std::string& label) {
  const Record dequant = nodes.node(name);
  const Record tensor = nodes.node(dequant.text("x"));
  const auto own = reading_of(dequant);
  const auto held = reading_of(tensor);
  if (!own || !held) return;
  const Rescaling rescaling = rescaling_of(*own, *held);
  require_finite(rescaling, dequant, tensor, "Node " + label + ": DequantizeLinear reads");
  const auto& [ratio, shift] = rescaling;
  std::vector<std::pair<const char*, py::object>> steps;
  if (!np_call("all", np_call("equal", ratio, 1.0)).cast<bool>()) steps.emplace_back("mul", ratio);
  if (np_call("any", shift).cast<bool>()) steps.emplace_back("add", shift);
  if (steps.empty()) return;
  const Names consumers = nodes.successors(name);
  const std::string read = nodes.unused_name(name + "_zq_own_reading");
  nodes.relabel(name, read);
  const Record like = nodes.node(read);
  // The renamed layer dequantizes by the tensor's parameters; a scale of 0 or
  // below is not written.
  if (unwritable_scale(dequant["quant_scale"])) {
    for (const char* key : {"quant_scale", "zero_point", "quant_axis"}) like.set(key, tensor[key]);
  }
  std::string last = read;
  for (size_t i = 0; i < steps.size(); ++i) {
    const auto& [op, value] = steps[i];
    const bool scales = std::string(op) == "mul";
    const std::string constant = nodes.unused_name(name + (scales ? "_zq_scale_ratio" : "_zq_zero_shift"));
    const std::string step = i + 1 == steps.size() ? name : nodes.unused_name(name + "_zq_rescaled");
    add_step(nodes, step, op, last, constant, value, like);
    last = step;
  }
  for (const std::string& consumer : consumers) {
    nodes.remove_edge(read, consumer);
    nodes.add_edge(name, consumer);
  }
}

}  // namespace zk::onnx_reader
