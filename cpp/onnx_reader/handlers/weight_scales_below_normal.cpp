#include "onnx_reader/handlers/weight_scales_below_normal.h"

#include <cmath>
#include <string>
#include <vector>

#include "core/array.h"
#include "importing/folding.h"
#include "onnx_reader/handlers/layer_steps.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {
namespace {

// The inputs each product reads at its own positions; the input (A) and its
// pair come first and the weights (B) with theirs next in all three.
struct ProductInputs {
  const char* op_type;
  size_t output_scale;
  std::optional<size_t> bias;
};
constexpr size_t kInput = 0, kWeights = 3;
constexpr ProductInputs kProducts[] = {{"QLinearConv", 6, 8}, {"QLinearMatMul", 6, std::nullopt}, {"QGemm", 7, 6}};

const ProductInputs* product_inputs(const std::string& op_type) {
  for (const auto& product : kProducts) {
    if (op_type == product.op_type) return &product;
  }
  return nullptr;
}

// A constant operand of a product at `constant` and the one it multiplies at
// `other`, each with its scale and zero point at the next two positions.
struct Operands {
  size_t constant, other;
  size_t scale() const { return constant + 1; }
  size_t zero_point() const { return constant + 2; }
};

// The constant read with the scale at `position`: the weights of all three,
// or QLinearMatMul's A.
std::optional<Operands> constant_read_with(const NodeFrame& frame, size_t position) {
  for (const Operands operands : {Operands{kWeights, kInput}, Operands{kInput, kWeights}}) {
    const bool read_here = position == operands.scale() && frame.operand(operands.constant).known();
    if (read_here && (operands.constant == kWeights || frame.op_type() == "QLinearMatMul")) return operands;
  }
  return std::nullopt;
}

// The axes of the constant summed into one output, and the one its output
// channels run along (none for a single channel).
struct Contraction {
  std::vector<int64_t> summed;
  std::optional<int64_t> channels;
};

Contraction contraction(const NodeFrame& frame, const Operands& operands, int64_t rank) {
  if (rank == 0) return {};
  if (frame.op_type() == "QLinearConv") {
    std::vector<int64_t> summed;
    for (int64_t axis = 1; axis < rank; ++axis) summed.push_back(axis);
    return {summed, 0};
  }
  if (operands.constant == kInput) return {{rank - 1}, rank > 1 ? std::optional<int64_t>(rank - 2) : std::nullopt};
  if (frame.op_type() == "QGemm" && rank == 2) {
    return frame.int_attribute("transB", 0) != 0 ? Contraction{{1}, 0} : Contraction{{0}, 1};
  }
  return {{std::max<int64_t>(rank - 2, 0)}, rank > 1 ? std::optional<int64_t>(rank - 1) : std::nullopt};
}

// `values` laid along the channel axis of an array of `rank` dimensions: one
// value for all, or one per channel; none for another count.
std::optional<py::object> per_channel(const py::array& values, const Contraction& along, const Shape& shape) {
  Shape laid(shape.size(), 1);
  if (values.size() == 1) return py::object(reshape(values, laid));
  if (!along.channels || static_cast<int64_t>(values.size()) != shape[*along.channels]) return std::nullopt;
  laid[*along.channels] = -1;
  return py::object(reshape(values, laid));
}

double largest_magnitude(const py::handle& values) {
  return np_call("max", np_call("abs", as_array(values, "float64")), "initial"_a = 0.0).cast<double>();
}

// The largest distance of integers of the other operand's type from its zero point.
double input_reach(const NodeFrame& frame, const Operands& operands) {
  const py::object limits = np_call("iinfo", frame.operand(operands.other).node["datatype"]);
  const double low = limits.attr("min").cast<double>(), high = limits.attr("max").cast<double>();
  const auto zero = single_value(known_parameter(frame, operands.other + 2, "zero point"));
  return zero ? std::max(*zero - low, high - *zero) : high - low;
}

// What a known bias adds to each channel at most: one value per output column
// (the largest over rows of a [rows, N] bias), or its largest for all. One
// computed at run time is refused where it is rescaled.
py::object bias_reach(const NodeFrame& frame, const ProductInputs& product, const Contraction& along,
                      const Shape& shape) {
  const auto bias = product.bias ? frame.optional_input(*product.bias) : std::nullopt;
  if (!bias || !frame.operand(*product.bias).known()) return py::float_(0.0);
  py::array magnitudes = as_array(np_call("abs", as_array(frame.operand(*product.bias).value(), "float64")));
  if (magnitudes.ndim() == 2 && magnitudes.shape(0) > 0) {
    magnitudes = as_array(np_call("max", magnitudes, "axis"_a = 0));
  }
  if (auto laid = per_channel(magnitudes, along, shape)) return *laid;
  return py::float_(largest_magnitude(magnitudes));
}

// Half a step of the output where it is quantized.
std::optional<double> output_half_step(const NodeFrame& frame, const ProductInputs& product) {
  if (!frame.optional_input(product.output_scale)) return std::nullopt;
  const py::object scales = as_array(typed_scale(frame, product.output_scale), "float64");
  return 0.5 * np_call("min", np_call("abs", scales)).cast<double>();
}

// The most any output of a channel whose scale is below normal takes from it:
// the product of that scale with the other operand's, times the sum over the
// channel's entries of their distances from the zero point times the other
// operand's reach, plus the channel's bias. None where the scale or the zero
// point holds neither one value nor one per channel, or the other operand's
// scale is not finite.
std::optional<double> reach_of_channels(const NodeFrame& frame, const ProductInputs& product,
                                        const Operands& operands, const py::array& scale, const py::object& below) {
  const py::array other_scale = as_array(typed_scale(frame, operands.other + 1), "float64");
  if (!np_call("all", np_call("isfinite", other_scale)).cast<bool>()) return std::nullopt;
  const py::array values = as_array(frame.operand(operands.constant).value(), "float64");
  const Shape shape = array_shape(values);
  const Contraction along = contraction(frame, operands, static_cast<int64_t>(shape.size()));
  const auto zero = per_channel(as_array(known_parameter(frame, operands.zero_point(), "zero point"), "float64"),
                                along, shape);
  const auto scales = per_channel(as_array(np_call("abs", scale), "float64"), along, shape);
  const auto below_laid = per_channel(as_array(below), along, shape);
  if (!zero || !scales || !below_laid) return std::nullopt;
  const py::object distances = np_call("sum", np_call("abs", np_call("subtract", values, *zero)),
                                       "axis"_a = py::tuple(py::cast(along.summed)), "keepdims"_a = true);
  const py::object weighed = np_call("add", np_call("multiply", distances, input_reach(frame, operands)),
                                     bias_reach(frame, product, along, shape));
  // float32 rounds the product of the scales to a multiple of its least subnormal.
  const py::object products = np_call("add", np_call("multiply", *scales, largest_magnitude(other_scale)),
                                      std::ldexp(1.0, -149));
  return largest_magnitude(np_call("where", *below_laid, np_call("multiply", products, weighed), 0.0));
}

// The constant read with the scale at `position` moves the output.
[[noreturn]] void refuse_reach(const NodeFrame& frame, const Operands& operands) {
  const bool weights = operands.constant == kWeights;
  raise_node_error(frame, "the scale " + frame.input(operands.scale()) + " of its " +
                              (weights ? "weights " : "constant A ") + frame.input(operands.constant) +
                              " holds a value below float32's normal numbers, which a file does not hold, and what " +
                              (weights ? "those weights weigh" : "that constant weighs") + " reaches its output");
}

}  // namespace

std::optional<py::object> weight_scale_read_as_zero(const NodeFrame& frame, size_t position, const py::object& scale) {
  const ProductInputs* product = product_inputs(frame.op_type());
  const auto operands = product ? constant_read_with(frame, position) : std::nullopt;
  if (!operands || !is_integer_type(frame.operand(operands->other).node["datatype"])) return std::nullopt;
  const QuietNumpy quiet;
  const py::array values = as_array(scale, "float32");
  if (!np_call("all", np_call("isfinite", values)).cast<bool>()) return std::nullopt;
  const py::object tiny = np_call("finfo", dtype("float32")).attr("tiny");
  const py::object magnitudes = np_call("abs", values);
  const py::object below = np_call("logical_and", np_call("greater", magnitudes, 0), np_call("less", magnitudes, tiny));
  const double lost = output_half_step(frame, *product).value_or(tiny.cast<double>());
  const auto reach = reach_of_channels(frame, *product, *operands, values, below);
  if (!reach) return std::nullopt;
  if (*reach * (1.0 + 1e-6) < lost) {
    return py::object(np_call("where", below, py::float_(0.0), values).attr("astype")(as_array(scale).dtype()));
  }
  refuse_reach(frame, *operands);
}

}  // namespace zk::onnx_reader
