// Element-wise operations: one operand, two broadcasting operands (a literal
// operand becomes a one-element constant), sums of a list, and clamps.
#include "core/array.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Results that keep their input's shape take it through `copy_list` rather than holding the
// input's own list object.
py::list copy_shape(const Record& node) { return copy_list(node["output_shape"]); }

// `op_name` is written as the node's operation unchanged, and the only input edge is from x.
void import_unary(const Op& op, const py::object& op_name) {
  const std::string name = op.output("y");
  const Record x = op.record("x");
  op.add(name, py::dict("op"_a = op_name, "x"_a = op.input_name("x"), "output_shape"_a = copy_shape(x)),
         {op.input_name("x")});
}

// A tensor operand's name, or the constant made for a literal one.
std::string operand_name(const Op& op, const char* param, const std::string& literal_name) {
  // An input is either text that names a tensor or a literal value. A literal goes to
  // `add_literal` under `literal_name`, for example "z_y" for output z, and the name that call
  // returns is used.
  const py::object value = op.input(param);
  if (is_text(value)) return value.cast<std::string>();
  return op.add_literal(literal_name, value);
}

// The rank is the length of the operand node's `output_shape`, so a literal's constant counts with
// the shape `add_literal` gave it.
size_t rank_of(const Op& op, const std::string& operand) { return py::len(op.graph().node(operand)["output_shape"]); }

// An operand of lower rank reaches the operation lined up as NNEF lines it up
// (lower_ranks.cpp): data here beside results of other ranks than 4; data
// beside 4-D results, and constants, in the channels-last pass.
std::string aligned(const Op& op, const std::string& consumer, const char* param, const std::string& operand,
                    size_t rank) {
  if (rank == 4) return operand;
  // `lined_up_data` may give nothing, and then the operand is used as it is. Otherwise a reshape
  // node fed by the operand is added, and its name takes the operand's place.
  const auto reshape = lined_up_data(op.graph(), consumer, param, operand, rank, false);
  if (!reshape) return operand;
  op.add(reshape->name, reshape->record, {operand});
  return reshape->name;
}

void import_binary(const Op& op, const py::object& op_name) {
  const std::string name = op.output("z");
  std::string x = operand_name(op, "x", name + "_x");
  std::string y = operand_name(op, "y", name + "_y");
  // Both operands are lined up to the larger rank. For example, 4-D x with 1-D y stays unchanged
  // here, while 3-D x with 1-D y may give y a reshape.
  const size_t rank = std::max(rank_of(op, x), rank_of(op, y));
  x = aligned(op, name, "x", x, rank);
  y = aligned(op, name, "y", y, rank);
  const Graph graph = op.graph();
  // The output shape is worked out after alignment, so it uses the reshaped operand's shape.
  const py::list shape = calc_binary_output(op.self(), name, graph.node(x).dict(), graph.node(y).dict(), x, y);
  op.add(name, py::dict("op"_a = op_name, "x"_a = x, "y"_a = y, "output_shape"_a = shape), {x, y});
}

// The writer's sum layer reads its operands from `values`.
void import_add_n(const Op& op) {
  const std::string name = op.output("y");
  Names operands;
  // Every entry of the list is read as a tensor name, and each one gets an input edge. The result
  // takes the first operand's shape, and an empty list makes `at(0)` throw `std::out_of_range`.
  for (const auto& item : op.input("x")) operands.push_back(item.cast<std::string>());
  const py::list shape = copy_shape(op.graph().node(operands.at(0)));
  op.add(name, py::dict("op"_a = "add_n", "x"_a = py::cast(operands), "values"_a = py::cast(operands),
                        "output_shape"_a = shape),
         operands);
}

// The slope is a parameter of the writer's layer.
void import_leaky_relu(const Op& op) {
  const std::string x = op.input_name("x");
  // When the attribute is absent, the slope is 0.01.
  const py::object alpha = op.has_attr("alpha") ? op.attr("alpha") : py::float_(0.01);
  op.add(op.output("y"), py::dict("op"_a = "leaky_relu", "x"_a = x, "alpha"_a = alpha,
                                  "output_shape"_a = copy_shape(op.record("x"))),
         {x});
}

// The slopes are an operand of the writer's layer, under `scales`.
void import_prelu(const Op& op) {
  const std::string name = op.output("y");
  const std::string x = op.input_name("x");
  // The slopes are lined up to x's rank, not to a larger one. A literal slope first becomes the
  // constant `<output>_alpha`.
  const std::string alpha =
      aligned(op, name, "alpha", operand_name(op, "alpha", name + "_alpha"), rank_of(op, x));
  op.add(name, py::dict("op"_a = "prelu", "x"_a = x, "scales"_a = alpha, "output_shape"_a = copy_shape(op.record("x"))),
         {x, alpha});
}

// A bound's value when it is known: a literal, or the first entry of a tensor with data.
py::object known_bound(const Op& op, const char* param) {
  const py::object value = op.operand(param);
  // A tensor input reaches here as its node's dict; any other value is a literal and is its own
  // bound.
  if (!py::isinstance<py::dict>(value)) return value;
  const Record node(value.cast<py::dict>());
  // Without data, or with empty data, the bound counts as unknown. Otherwise only the first entry
  // of the flattened data is looked at, so data of [0, 5] is read as 0.
  if (!node.has("np_tensor") || py::len(np_call("ravel", node["np_tensor"])) == 0) return py::none();
  return np_call("ravel", node["np_tensor"])[py::int_(0)];
}

void import_clamp(const Op& op) {
  const std::string name = op.output("y");
  const std::string x = op.input_name("x");
  const Record input = op.record("x");
  const py::object low = known_bound(op, "a"), high = known_bound(op, "b");
  // Only bounds known to be exactly 0 and 6 give a single relu6 node. Any other pair, including an
  // unknown bound, is built as max(min(x, b), a).
  if (!low.is_none() && !high.is_none() && low.equal(py::float_(0.0)) && high.equal(py::float_(6.0))) {
    op.add(name, py::dict("op"_a = "relu6", "x"_a = x, "output_shape"_a = copy_shape(input)), {x});
    return;
  }
  const Graph graph = op.graph();
  const std::string a = operand_name(op, "a", name + "_a");
  const std::string b = operand_name(op, "b", name + "_b");
  const std::string minimum = name + "_min";
  // The upper bound is applied first; the minimum's shape is the broadcast of x with b.
  const py::list min_shape = calc_binary_output(op.self(), name, input.dict(), graph.node(b).dict(), x, b);
  op.add(minimum, py::dict("op"_a = "min", "x"_a = x, "y"_a = b, "output_shape"_a = min_shape), {x, b});
  // The minimum's shape is passed in a fresh dict holding only that shape, and is then broadcast
  // with a's shape.
  const py::list max_shape =
      calc_binary_output(op.self(), name, py::dict("output_shape"_a = min_shape), graph.node(a).dict(), minimum, a);
  op.add(name, py::dict("op"_a = "max", "x"_a = minimum, "y"_a = a, "output_shape"_a = max_shape), {minimum, a});
}

// A character array with static storage as the template argument gives each operation its own
// capture-free handler.
template <const char* op_name>
void unary(const Op& op) {
  import_unary(op, py::str(op_name));
}

template <const char* op_name>
void binary(const Op& op) {
  import_binary(op, py::str(op_name));
}

// These strings are the values written to each node's "op" field.
constexpr char kAbs[] = "abs", kElu[] = "elu", kExp[] = "exp", kLog[] = "log", kNeg[] = "neg", kRelu[] = "relu",
               kRsqrt[] = "rsqrt", kSigmoid[] = "sigmoid", kSoftsign[] = "softsign", kSqr[] = "sqr",
               kSqrt[] = "sqrt", kTanh[] = "tanh";
constexpr char kAdd[] = "add", kDiv[] = "div", kMul[] = "mul", kPow[] = "pow", kSub[] = "sub";

}  // namespace

void bind_elementwise_handlers(ImporterClass& cls) {
  // The two shared bodies are also bound under their own names, taking `op_name` as a parameter.
  bind_body(cls, "import_unary", "op_name", &import_unary);
  bind_body(cls, "import_binary", "op_name", &import_binary);
  bind_handlers(cls, {{"import_abs", unary<kAbs>},
                      {"import_elu", unary<kElu>},
                      {"import_exp", unary<kExp>},
                      {"import_log", unary<kLog>},
                      {"import_neg", unary<kNeg>},
                      {"import_relu", unary<kRelu>},
                      {"import_rsqrt", unary<kRsqrt>},
                      {"import_sigmoid", unary<kSigmoid>},
                      {"import_softsign", unary<kSoftsign>},
                      {"import_sqr", unary<kSqr>},
                      {"import_sqrt", unary<kSqrt>},
                      {"import_tanh", unary<kTanh>},
                      {"import_add", binary<kAdd>},
                      {"import_div", binary<kDiv>},
                      {"import_mul", binary<kMul>},
                      {"import_pow", binary<kPow>},
                      {"import_sub", binary<kSub>},
                      {"import_add_n", import_add_n},
                      {"import_leaky_relu", import_leaky_relu},
                      {"import_prelu", import_prelu},
                      {"import_clamp", import_clamp}});
}

}  // namespace zk::nnef_reader
