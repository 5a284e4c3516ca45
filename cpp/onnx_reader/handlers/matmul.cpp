// Matrix products: Gemm and QGemm become fully connected layers ("dense", or
// "linear" for a transposed B) with a bias; MatMul and QLinearMatMul become
// "matmul" nodes.
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "importing/binary_shape.h"
#include "importing/graph_edits.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/column_quantization.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {
namespace {

// The operand's held shape, or its full shape with `full`.
Shape shape_with_entries(const NodeFrame& frame, const Operand& operand, bool full = false) {
  if (operand.shape.empty()) raise_node_error(frame, "input " + operand.name + " has no dimensions");
  return full ? NodeFrame::full_shape(operand) : operand.shape;
}

// A fully connected layer computes A·B + C (B transposed for "linear"): a
// transposed A and scaled terms are refused rather than dropped.
py::dict dense_record(const NodeFrame& frame, const Operand& a, const Operand& b) {
  const bool transpose_a = frame.int_attribute("transA", 0) != 0;
  const bool transpose_b = frame.int_attribute("transB", 0) != 0;
  if (transpose_a) raise_node_error(frame, "a transposed A (transA) is not supported");
  if (frame.float_attribute("alpha", 1.0) != 1.0) raise_node_error(frame, "alpha other than 1 is not supported");
  const Shape a_shape = shape_with_entries(frame, a);
  const Shape b_shape = shape_with_entries(frame, b);
  py::dict record;
  record["op"] = transpose_b ? "linear" : "dense";
  record["A"] = a.name;
  record["B"] = b.name;
  record["transposeA"] = false;
  record["transposeB"] = transpose_b;
  record["datatype"] = a.node["datatype"];
  record["format"] = "none";
  record["output_shape"] = Shape{a_shape.front(), transpose_b ? b_shape.front() : b_shape.back()};
  return record;
}

// A bias the handler makes of `shape` must fit what folding may hold: checked
// before numpy is asked for it, as B's columns may be past any array.
void require_room(const NodeFrame& frame, const Shape& shape, const py::object& datatype) {
  frame.importer().folding_budget().require(importing::ImportBudget::shape_bytes(shape, dtype_itemsize(datatype)),
                                            frame.label());
}

// The bias at `position`, or a constant of zeros named "<node>_zq_zero_bias"
// with one entry per output column: the fully connected layer always reads one.
std::string bias_or_zeros(const NodeFrame& frame, size_t position, const py::dict& record, const Operand& b) {
  if (const auto bias = frame.optional_input(position)) return *bias;
  const int64_t columns = record["output_shape"].cast<Shape>()[1];
  const std::string name = frame.name() + "_zq_zero_bias";
  const py::object datatype = b.node["datatype"];
  require_room(frame, {columns}, datatype);
  add_layer(frame, name, constant_record(np_call("zeros", columns, py::arg("dtype") = datatype), datatype), {});
  return name;
}

void import_gemm(const NodeFrame& frame) {
  const Operand a = frame.operand(0);
  const Operand b = frame.operand(1);
  py::dict record = dense_record(frame, a, b);
  const bool has_bias = frame.optional_input(2).has_value();
  if (has_bias && frame.float_attribute("beta", 1.0) != 1.0) raise_node_error(frame, "beta other than 1 is not supported");
  const std::string bias = bias_or_zeros(frame, 2, record, b);
  record["bias"] = bias;
  add_layer(frame, frame.name(), record, {a.name, b.name, bias});
}

// onnxruntime takes one scale and one zero point for A and for the output.
void require_one_value(const NodeFrame& frame, size_t position, const char* role) {
  const py::array value = as_array(known_input(frame, position, role));
  if (value.size() == 1) return;
  raise_node_error(frame, "input " + frame.input(position) + " (" + role + ") holds " + std::to_string(value.size()) +
                              " values, where " + frame.op_type() + " takes one");
}

// C broadcasts to the output [M, N], as onnxruntime requires; an open M takes any.
void require_bias_broadcast(const NodeFrame& frame, const Operand& c, const Shape& out) {
  const Shape shape = NodeFrame::full_shape(c);
  const bool columns_fit = shape.empty() || shape.back() == 1 || shape.back() == out[1];
  const bool rows_fit = shape.size() < 2 || shape[0] == 1 || out[0] < 0 || shape[0] == out[0];
  if (shape.size() <= 2 && columns_fit && rows_fit) return;
  raise_node_error(frame, "the bias " + c.name + " of shape " + importing::shape_text(shape) +
                              " does not broadcast to the output's shape " + importing::shape_text(out));
}

// The bias the fully connected layer adds: C itself when it has one value per
// output column ([N]) or is computed at run time; otherwise C's values spread
// over [rows, N], as one row [N] where every row is alike (a scalar, [1],
// [1, N]), under "<node>_zq_bias".
std::string qgemm_bias(const NodeFrame& frame, const py::dict& record, const Operand& b) {
  if (!frame.optional_input(6)) return bias_or_zeros(frame, 6, record, b);
  const Operand c = frame.operand(6);
  const Shape out = record["output_shape"].cast<Shape>();
  require_bias_broadcast(frame, c, out);
  const Shape shape = NodeFrame::full_shape(c);
  const int64_t rows = shape.size() == 2 ? shape[0] : 1;
  if (shape == Shape{out[1]} || !c.known() || rows == 0) return c.name;
  require_room(frame, {rows, out[1]}, c.node["datatype"]);
  py::array value = as_array(np_call("array", np_call("broadcast_to", c.value(), Shape{rows, out[1]})));
  const py::array first = as_array(value[py::int_(0)]);
  if (np_call("array_equal", np_call("broadcast_to", first, array_shape(value)), value).cast<bool>()) value = first;
  if (array_shape(value) == shape) return c.name;
  const std::string name = frame.name() + "_zq_bias";
  add_layer(frame, name, constant_record(value, c.node["datatype"]), {});
  return name;
}

// The bias's scales, one per column where B's are, lie along its last axis;
// `read_as_given` annotates them from the node's own.
void annotate_qgemm_bias(const NodeFrame& frame, const std::string& bias, bool read_as_given) {
  const Record node = frame.graph().node(bias);
  if (read_as_given) annotate_bias(frame, node, 1, 4, frame.input(6));
  const Shape shape = node["output_shape"].cast<Shape>();
  if (shape.size() == 2 && as_array(node["quant_scale"]).size() > 1) node.set("quant_axis", 1);
}

// The output's scale and zero point (inputs 7 and 8) go on the node; without
// them the product's result is float.
void import_qgemm(const NodeFrame& frame) {
  if (frame.float_attribute("alpha", 1.0) != 1.0) raise_value_error("Support not implemented for scaled QGemm calls");
  const Operand a = frame.operand(0);
  const Operand b = frame.operand(3);
  py::dict record = dense_record(frame, a, b);
  require_one_value(frame, 1, "A's scale");
  require_one_value(frame, 2, "A's zero point");
  const bool quantized = frame.optional_input(7).has_value();
  if (quantized) {
    require_one_value(frame, 7, "the output's scale");
    require_one_value(frame, 8, "the output's zero point");
  } else {
    record["datatype"] = float32();
  }
  std::string bias = qgemm_bias(frame, record, b);
  record["bias"] = bias;
  if (quantized) add_quantization(frame, record, 7, 8);
  const Operand a_read = read_with(frame, a, 0, reading_pair(frame, 1, 2));
  const Operand b_read = read_with(frame, b, 3, b_pair(frame, b));
  const auto rescaled =
      frame.optional_input(6) ? rescaled_bias(frame, bias, 1, 4, a_read.node, b_read.node) : std::nullopt;
  bias = rescaled.value_or(bias);
  record["A"] = a_read.name;
  record["B"] = b_read.name;
  record["bias"] = bias;
  add_layer(frame, frame.name(), record, {a_read.name, b_read.name, bias});
  if (frame.optional_input(6)) annotate_qgemm_bias(frame, bias, !rescaled);
}

// numpy's matmul shape: a 1-D operand counts as a row (A) or a column (B) that
// the result drops; the leading dimensions broadcast.
Shape matmul_shape(Shape left, Shape right) {
  const bool row = left.size() == 1, column = right.size() == 1;
  if (row) left.insert(left.begin(), 1);
  if (column) right.push_back(1);
  const Shape batch = calc_binary_shape(Shape(left.begin(), left.end() - 2), Shape(right.begin(), right.end() - 2));
  Shape out = batch;
  if (!row) out.push_back(left[left.size() - 2]);
  if (!column) out.push_back(right.back());
  return out;
}

Shape product_shape(const NodeFrame& frame, const Operand& a, const Operand& b, bool full = false) {
  return matmul_shape(shape_with_entries(frame, a, full), shape_with_entries(frame, b, full));
}

py::dict matmul_record(const std::string& a, const std::string& b, const py::handle& datatype, const Shape& out) {
  return py::dict("op"_a = "matmul", "A"_a = a, "B"_a = b, "transposeA"_a = false, "transposeB"_a = false,
                  "datatype"_a = datatype, "format"_a = "none", "output_shape"_a = out);
}

// The leading dimensions broadcast from the right, so operands held without a
// leading 1 give the product held without it.
void import_matmul(const NodeFrame& frame) {
  const Operand a = frame.operand(0);
  const Operand b = frame.operand(1);
  const Shape computed = product_shape(frame, a, b);
  add_held_layer(frame, frame.name(), matmul_record(a.name, b.name, a.node["datatype"], computed), {a.name, b.name},
                 computed, product_shape(frame, a, b, true));
}

// A whose leading entries are all 1 is multiplied as its last two dimensions;
// the product is reshaped back to the full output shape under the node's name.
// A holds its own scale and zero point, which its reshape carries: a constant A
// is written with them.
void import_qlinear_matmul(const NodeFrame& frame) {
  const Shape out = product_shape(frame, frame.operand(0), frame.operand(3), true);
  const Operand a = read_input(frame, 0, 1, 2);
  const Operand given_b = frame.operand(3);
  const Operand b = read_with(frame, given_b, 3, b_pair(frame, given_b));
  const py::object datatype = a.node["datatype"];
  Shape a_shape = a.shape;
  std::string a_operand = a.name;
  const bool ones_before = a_shape.size() > 2 &&
                           std::all_of(a_shape.begin(), a_shape.end() - 2, [](int64_t d) { return d == 1; });
  if (ones_before) {
    a_shape = Shape(a_shape.end() - 2, a_shape.end());
    a_operand = a.name + "_zq_matmul_reshape";
    py::dict reshape = reshape_record(a.name, datatype, a_shape);
    copy_quantization(a.node, Record(reshape));
    add_layer(frame, a_operand, reshape, {a.name});
  }
  const Shape product = matmul_shape(a_shape, b.shape);
  const std::string product_name = frame.name() + "_zq_batch_matmul";
  py::dict record = matmul_record(a_operand, b.name, datatype, product);
  add_quantization(frame, record, 6, 7);
  add_layer(frame, product_name, record, {a_operand, b.name});
  py::dict result = reshape_record(product_name, datatype, out);
  add_quantization(frame, result, 6, 7);
  add_held_layer(frame, frame.name(), result, {product_name}, held_shape(out), out);
}

}  // namespace

void bind_matmul_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names,
                {{"Gemm", &requiring<2, import_gemm>},
                 {"MatMul", &requiring<2, import_matmul>},
                 {"QGemm", &requiring<6, import_qgemm>},
                 {"QLinearMatMul", &requiring<8, import_qlinear_matmul>}});
}

}  // namespace zk::onnx_reader
