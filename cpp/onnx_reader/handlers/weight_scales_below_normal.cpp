#include "onnx_reader/handlers/weight_scales_below_normal.h"

#include <cmath>
#include <string>

#include "core/array.h"
#include "importing/folding.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

// The inputs each product reads at its own positions; the input (A) and its
// pair come first and the weights (B) with theirs next in all three.
struct ProductInputs {
  const char* op_type;
  size_t output_scale;
  std::optional<size_t> bias;
};
constexpr size_t kInputScale = 1, kInputZero = 2, kWeights = 3, kWeightScale = 4, kWeightZero = 5;
constexpr ProductInputs kProducts[] = {{"QLinearConv", 6, 8}, {"QLinearMatMul", 6, std::nullopt}, {"QGemm", 7, 6}};

const ProductInputs* product_inputs(const std::string& op_type) {
  for (const auto& product : kProducts) {
    if (op_type == product.op_type) return &product;
  }
  return nullptr;
}

double largest_magnitude(const py::handle& values) {
  return np_call("max", np_call("abs", as_array(values, "float64"))).cast<double>();
}

// The largest distance of integers of the input's type from its zero point.
double input_reach(const NodeFrame& frame) {
  const py::object limits = np_call("iinfo", frame.operand(0).node["datatype"]);
  const double low = limits.attr("min").cast<double>(), high = limits.attr("max").cast<double>();
  const auto zero = single_value(known_parameter(frame, kInputZero, "zero point"));
  return zero ? std::max(*zero - low, high - *zero) : high - low;
}

// What every output could take from the weights before the product of the
// scales multiplies it: the sum of their distances from their zero points times
// the input's reach, plus the bias (one computed at run time is refused where it
// is rescaled).
double weighed_sum(const NodeFrame& frame, const ProductInputs& product) {
  const py::array weights = as_array(frame.operand(kWeights).value(), "float64");
  const double zero = largest_magnitude(known_parameter(frame, kWeightZero, "zero point"));
  const double distances =
      np_call("sum", np_call("abs", weights)).cast<double>() + zero * static_cast<double>(weights.size());
  const auto bias = product.bias ? frame.optional_input(*product.bias) : std::nullopt;
  const bool known_bias = bias && frame.operand(*product.bias).known();
  return distances * input_reach(frame) + (known_bias ? largest_magnitude(frame.operand(*product.bias).value()) : 0.0);
}

// Half a step of the output where it is quantized.
std::optional<double> output_half_step(const NodeFrame& frame, const ProductInputs& product) {
  if (!frame.optional_input(product.output_scale)) return std::nullopt;
  const py::object scales = as_array(typed_scale(frame, product.output_scale), "float64");
  return 0.5 * np_call("min", np_call("abs", scales)).cast<double>();
}

}  // namespace

std::optional<py::object> weight_scale_read_as_zero(const NodeFrame& frame, size_t position, const py::object& scale) {
  const ProductInputs* product = product_inputs(frame.op_type());
  if (product == nullptr || position != kWeightScale || !frame.operand(kWeights).known() ||
      !is_integer_type(frame.operand(0).node["datatype"])) {
    return std::nullopt;
  }
  const QuietNumpy quiet;
  const py::array values = as_array(scale, "float32");
  if (!np_call("all", np_call("isfinite", values)).cast<bool>()) return std::nullopt;
  const py::object tiny = np_call("finfo", dtype("float32")).attr("tiny");
  const py::object below = np_call("less", np_call("abs", values), tiny);
  const double lost = output_half_step(frame, *product).value_or(tiny.cast<double>());
  // float32 rounds the product of the scales to a multiple of its least subnormal.
  const double product_of_scales = largest_magnitude(known_scale(frame, kInputScale)) *
                                       largest_magnitude(np_call("where", below, values, 0)) +
                                   std::ldexp(1.0, -149);
  const double reach = weighed_sum(frame, *product) * product_of_scales;
  if (reach * (1.0 + 1e-6) < lost) {
    return py::object(np_call("where", below, py::float_(0.0), values).attr("astype")(as_array(scale).dtype()));
  }
  raise_node_error(frame, "the scale " + frame.input(position) + " of its weights " + frame.input(kWeights) +
                              " holds a value below float32's normal numbers, which a file does not hold, and what "
                              "those weights weigh reaches its output");
}

}  // namespace zk::onnx_reader
