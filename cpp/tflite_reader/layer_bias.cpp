// The bias a (depthwise) convolution, fully connected or transposed
// convolution adds, as the interpreter adds it.
#include <optional>

#include "core/array.h"
#include "importing/bias_scale.h"
#include "importing/folding.h"
#include "importing/shape_math.h"
#include "tflite_reader/handler_frame.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

// Scales a few float32 steps apart are one scale: converters round the product
// either way.
bool carries_scale(const Record& bias, const py::object& scale) {
  if (!is_quantized(bias)) return false;
  const py::object stored = bias["quant_scale"];
  const int64_t count = np_call("size", stored).cast<int64_t>(), wanted = np_call("size", scale).cast<int64_t>();
  if (count != wanted && count != 1 && wanted != 1) return false;
  return truthy(np_call("allclose", stored, scale, py::arg("rtol") = 1e-6, py::arg("atol") = 0));
}

// The axis a quantized bias is stored along when it has no such dimension. The
// kernels never read it; a scalar has no axis to check.
std::optional<int64_t> missing_axis(const Record& bias) {
  const auto rank = static_cast<int64_t>(bias.output_shape().size());
  const int64_t axis = bias.get_or<int64_t>("quant_axis", 0);
  if (!is_quantized(bias) || rank == 0 || (axis >= 0 && axis < rank)) return std::nullopt;
  return axis;
}

// The first `channels` entries of `values` when it holds `count` (one for each
// stored value); as it is otherwise.
py::object leading(const py::handle& values, int64_t count, int64_t channels) {
  const py::object flat = np_call("ravel", values);
  if (np_call("size", flat).cast<int64_t>() != count) return py::reinterpret_borrow<py::object>(values);
  return flat[py::slice(0, channels, 1)];
}

// A node of its own that holds the first `channels` of the `count` values of
// `bias` in order, along axis 0 with their scales: a reshape, folded when the
// values are known (check_bias takes more values only then).
std::string first_values(const Graph& graph, const std::string& bias, int64_t count, int64_t channels) {
  const Record given = graph.node(bias);
  // "_zq_" marks a node the reader made, as in its other made names.
  const std::string name = graph.unused_name(bias + "_zq_values");
  const Record node = graph.add_node(name, shaping::reshape_record(bias, given["datatype"], false, {channels}));
  graph.add_edge(bias, name);
  if (is_quantized(given)) {
    node.set("quant_scale", leading(given["quant_scale"], count, channels));
    node.set("zero_point", leading(given["zero_point"], count, channels));
    node.set("quant_axis", 0);
  }
  if (is_known(given)) node.set("np_tensor", leading(given["np_tensor"], count, channels));
  return name;
}

// The bias along one axis, its first `channels` values, with its quantization
// along that axis.
std::string on_one_axis(const Frame& frame, const std::string& bias, int64_t channels) {
  const Graph graph = frame.graph();
  const Record given = graph.node(bias);
  const Shape shape = given.output_shape();
  const auto axis = missing_axis(given);
  if (axis) frame.importer().say_bias_off_axis(frame.op(), frame.name(), *axis, shape.size());
  const int64_t count = importing::known_volume(shape).value_or(channels);
  if (channels >= 0 && count > channels) {
    frame.importer().say_bias_longer(frame.op(), frame.name(), count, channels);
  }
  if (channels >= 0 && (shape.size() > 1 || count > channels)) return first_values(graph, bias, count, channels);
  if (!axis) return bias;
  const std::string own = importing::unshared_bias(graph, bias, "_zq_");
  graph.node(own).set("quant_axis", 0);
  return own;
}

// An integer bias of a quantized layer at input scale x filter scale: the
// interpreter adds it to that sum at that scale.
std::string at_product_scale(const Frame& frame, const std::string& input, const std::string& filter,
                             const std::string& bias) {
  const Graph graph = frame.graph();
  const Record data = graph.node(input), weights = graph.node(filter), given = graph.node(bias);
  const std::string type = dtype_name(given["datatype"]);
  if ((type != "int32" && type != "int64") || !is_quantized(data) || !is_quantized(weights)) return bias;
  const py::object scale = np_call("multiply", importing::first_entry(data["quant_scale"], "The scale of " + frame.importer().shown_name(input)), weights["quant_scale"]);
  if (carries_scale(given, scale)) return bias;
  const std::string rescaled = importing::unshared_bias(graph, bias, "_zq_");
  importing::set_bias_scale(graph.node(rescaled), scale);
  frame.importer().say_bias_rescaled(frame.op(), frame.name());
  return rescaled;
}

}  // namespace

std::string layer_bias(const Frame& frame, const std::string& input, const std::string& filter,
                       const std::string& bias, int64_t channels) {
  check_bias(frame, input, bias, channels);
  return at_product_scale(frame, input, filter, on_one_axis(frame, bias, channels));
}

}  // namespace zk::tflite_reader
