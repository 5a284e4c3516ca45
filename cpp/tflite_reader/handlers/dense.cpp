// FULLY_CONNECTED: A times the transposed weights B plus a bias, with a zero
// bias when the model gives none; folded when all three are known.
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "tflite_reader/handler_frame.h"
#include "importing/window.h"

namespace zk::tflite_reader {
namespace {

// The number of elements, or nothing when a size is unknown or the product overflows.
std::optional<int64_t> element_count(const Shape& shape) {
  int64_t count = 1;
  for (int64_t size : shape) {
    if (size <= 0 || __builtin_mul_overflow(count, size, &count)) return std::nullopt;
  }
  return count;
}

// The interpreter's rule: keep_num_dims keeps every dimension but the last;
// otherwise all input rows of weights.shape[1] values each form the batch.
Shape linear_shape(const Shape& a, const Shape& weights, bool keep_num_dims) {
  const int64_t units = weights[0];
  if (keep_num_dims) {
    Shape shape(a.begin(), a.end() - 1);
    shape.push_back(units);
    return shape;
  }
  const auto elements = element_count(a);
  const int64_t depth = weights[1];
  if (elements && depth > 0 && *elements % depth == 0) return {*elements / depth, units};
  return {a[0], units};
}

// Nothing when the product is too large to compute while importing.
std::optional<py::object> linear_value(const Frame& frame, const Record& a, const Record& weights, const Record& bias,
                                       bool keep_num_dims) {
  const py::object input = real_value(a);
  const py::object w = real_value(weights);
  const Shape w_shape = array_shape(w);
  const auto values = input.attr("size").cast<int64_t>();
  if (w_shape[1] <= 0 || values % w_shape[1] != 0) {
    raise_value_error("FULLY_CONNECTED node " + frame.name() + ": its input " + frame.input_name(0) + " holds " +
                      std::to_string(values) + " values, which make no rows of the " + std::to_string(w_shape[1]) +
                      " its weights " + frame.input_name(1) + " take");
  }
  const py::object rows = reshape(input, {-1, w_shape[1]});
  if (!frame.importer().folding_budget().can_fold({array_shape(rows)[0], w_shape[0]})) return std::nullopt;
  py::object result = np_call("add", np_call("matmul", rows, np_call("swapaxes", w, 0, 1)), real_value(bias));
  if (!keep_num_dims) return result;
  Shape shape = array_shape(input);
  shape.back() = -1;
  return reshape(result, shape);
}

void import_fully_connected(const Frame& frame) {
  const std::string a = frame.input_name(0);
  const std::string b = frame.input_name(1);
  const Record a_node = frame.graph().node(a);
  const Record b_node = frame.graph().node(b);
  const auto given_bias = frame.optional_input_name(2);
  const py::object datatype = frame.datatype();
  const Shape a_shape = frame.shape_of_rank(a, 1, "fully connected input");
  const Shape b_shape = frame.shape_of_rank(b, 2, "fully connected weights");
  const auto& options = frame.options<tflite::FullyConnectedOptions>();
  const Shape shape = linear_shape(a_shape, b_shape, options.keep_num_dims());
  const std::string activation = frame.activation(static_cast<int>(options.fused_activation_function()));
  const std::string bias =
      given_bias ? layer_bias(frame, a, b, *given_bias, b_shape[0])
                 : add_zero_bias(frame, frame.name() + "_zq_linear_zeros_bias", shape.back());

  py::dict record;
  record["op"] = "linear";
  record["A"] = a;
  record["B"] = b;
  record["bias"] = bias;
  record["activation"] = activation;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  const Record node = frame.emit(record, {a, b, bias});
  const Record bias_node = frame.graph().node(bias);
  if (!is_known(a_node) || !is_known(b_node) || !is_known(bias_node)) return;
  if (const auto value = linear_value(frame, a_node, b_node, bias_node, options.keep_num_dims())) {
    store_folded(frame.name(), node, *value, activation);
  } else {
    frame.importer().say_not_implemented(frame.op());
  }
}

}  // namespace

void bind_dense_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_FULLY_CONNECTED", &import_fully_connected);
}

}  // namespace zk::tflite_reader
