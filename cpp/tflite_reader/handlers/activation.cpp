// Activations with a parameter or a shape of their own: SOFTMAX, HARD_SWISH,
// PRELU, LEAKY_RELU and L2_NORMALIZATION.
#include <algorithm>
#include <optional>
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "tflite_reader/geometry_checks.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

// exp(beta * v) normalised along `axis`, shifted by the largest exponent so
// that large inputs do not overflow.
py::object softmax(const py::handle& value, double beta, int64_t axis) {
  const py::object scaled = np_call("multiply", value, beta);
  const py::object shifted =
      np_call("subtract", scaled, np_call("max", scaled, py::arg("axis") = axis, py::arg("keepdims") = true));
  const py::object e = np_call("exp", shifted);
  return np_call("divide", e, np_call("sum", e, py::arg("axis") = axis, py::arg("keepdims") = true));
}

// One value for an operation over data of `shape`: [1], or a scalar beside a
// scalar, so that the operation keeps its operand's shape.
void add_constant(const Graph& graph, const std::string& name, double value, const py::object& datatype,
                  const Shape& shape) {
  const Shape own = shape.empty() ? Shape{} : Shape{1};
  py::dict record;
  record["op"] = "constant";
  record["output_shape"] = own;
  record["datatype"] = datatype;
  record["np_tensor"] = reshape(as_array(py::make_tuple(value)).attr("astype")(datatype), own);
  graph.add_node(name, record);
}

void add_operation(const Graph& graph, const std::string& name, const char* op, const std::string& x,
                   const std::string* y, const Shape& shape, const py::object& datatype) {
  py::dict record;
  record["op"] = op;
  record["x"] = x;
  if (y) record["y"] = *y;
  record["output_shape"] = shape;
  record["datatype"] = datatype;
  graph.add_node(name, record);
  graph.add_edge(x, name);
  if (y) graph.add_edge(*y, name);
}

// The model file's softmax layer has no beta, so a beta other than 1 becomes a
// "mul" of the operand by a constant beta and the softmax keeps beta 1. An
// integer operand would need its own quantization for the product: refused.
std::string scaled_by_beta(const Frame& frame, const std::string& x, const Record& input, double beta) {
  const py::object datatype = input["datatype"];
  if (dtype_name(datatype).rfind("float", 0) != 0) {
    raise_value_error("Softmax " + frame.name() + " has a beta of " +
                      py::str(scalar_type("float32")(beta)).cast<std::string>() + " on an operand of type " +
                      dtype_name(datatype) + ", which the model file cannot hold");
  }
  const Graph graph = frame.graph();
  const std::string constant = frame.name() + "_zq_beta", scaled = frame.name() + "_zq_beta_scaled";
  const Shape shape = input.output_shape();
  add_constant(graph, constant, beta, datatype, shape);
  add_operation(graph, scaled, "mul", x, &constant, shape, datatype);
  return scaled;
}

// The interpreter normalises along the last dimension.
void import_softmax(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  const Shape shape = input.output_shape();
  const double beta = frame.options<tflite::SoftmaxOptions>().beta();
  const int64_t axis = std::max<int64_t>(static_cast<int64_t>(shape.size()) - 1, 0);
  const py::object value = is_known(input) ? real_value(input) : py::none();
  const bool folds = !value.is_none() && np_call("ndim", value).cast<int64_t>() != 0;
  const std::string operand = folds || beta == 1.0 ? x : scaled_by_beta(frame, x, input, beta);

  py::dict record;
  record["op"] = "softmax";
  record["x"] = operand;
  record["axes"] = Shape{axis};
  record["beta"] = operand == x ? beta : 1.0;
  record["datatype"] = frame.datatype();
  record["format"] = "none";
  record["output_shape"] = shape;
  const Record node = frame.emit(record, {operand});
  if (folds) store_folded(frame.name(), node, softmax(value, beta, -1));
}

// Quantized and float16 models keep one "swish" node.
void add_swish(const Frame& frame, const std::string& x, const Record& input) {
  py::dict record;
  record["op"] = "swish";
  record["x"] = x;
  record["hard"] = 1;
  record["beta"] = 1;
  record["datatype"] = frame.datatype();
  record["output_shape"] = input.output_shape();
  frame.emit(record, {x});
  frame.report_known(input);
}

// float32: x * relu6(x + 3) / 6 as nodes the engine has.
void lower_hard_swish(const Frame& frame, const std::string& x, const Shape& shape, const py::object& datatype) {
  const Graph graph = frame.graph();
  const std::string& n = frame.name();
  const std::string three = n + "_zq_3", plus_3 = n + "_zq_plus_3", relu6 = n + "_zq_relu6", six = n + "_zq_6",
                    div6 = n + "_zq_div6";
  add_constant(graph, three, 3.0, datatype, shape);
  add_operation(graph, plus_3, "add", x, &three, shape, datatype);
  add_operation(graph, relu6, "relu6", plus_3, nullptr, shape, datatype);
  add_constant(graph, six, 6.0, datatype, shape);
  add_operation(graph, div6, "div", relu6, &six, shape, datatype);
  add_operation(graph, n, "mul", x, &div6, shape, datatype);
  frame.importer().map_tensor(frame.output_index(), n);
}

void import_hard_swish(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  const py::object datatype = frame.datatype();
  const Shape shape = input.output_shape();
  if (!datatype.equal(dtype("float32"))) {
    add_swish(frame, x, input);
    return;
  }
  lower_hard_swish(frame, x, shape, datatype);
}

// A node reading input 0 as `x`, with `extra` keys after it, reporting a known
// input. Its shape is x's broadcast against a further operand, as the
// interpreter broadcasts them.
void add_reported(const Frame& frame, const char* op, const py::dict& extra,
                  const std::optional<std::string>& operand = std::nullopt) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  Names operands{x};
  Shape shape = input.output_shape();
  if (operand) {
    operands.push_back(*operand);
    shape = broadcast_operands(frame, x, *operand);
  }
  py::dict record;
  record["op"] = op;
  record["x"] = x;
  for (const auto& item : extra) record[item.first] = item.second;
  record["datatype"] = frame.datatype();
  record["output_shape"] = shape;
  frame.emit(record, operands);
  frame.report_known(input);
}

void import_prelu(const Frame& frame) {
  const std::string scales = frame.input_name(1);
  py::dict extra;
  extra["scales"] = scales;
  add_reported(frame, "prelu", extra, scales);
}

void import_leaky_relu(const Frame& frame) {
  py::dict extra;
  extra["alpha"] = static_cast<double>(frame.options<tflite::LeakyReluOptions>().alpha());
  add_reported(frame, "leaky_relu", extra);
}

void import_l2_normalization(const Frame& frame) { add_reported(frame, "l2_normalization", py::dict()); }

}  // namespace

void bind_activation_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_SOFTMAX", &import_softmax);
  def_frame_handler(cls, names, "import_HARD_SWISH", &import_hard_swish);
  def_frame_handler(cls, names, "import_PRELU", &import_prelu);
  def_frame_handler(cls, names, "import_LEAKY_RELU", &import_leaky_relu);
  def_frame_handler(cls, names, "import_L2_NORMALIZATION", &import_l2_normalization);
}

}  // namespace zk::tflite_reader
