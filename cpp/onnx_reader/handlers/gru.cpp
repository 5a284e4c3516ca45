// GRU: one forward direction unrolled over its time steps into plain nodes,
// with the gate weights and biases as constants. Y carries every step's state,
// Y_h the last one.
#include <string>
#include <vector>

#include "core/array.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

// The texts of the strings attribute `key`, in order.
Names string_list(const NodeFrame& frame, const char* key) {
  // Scans every attribute. Clearing on each match means a repeated key keeps only its last list,
  // and a missing key gives an empty one. Each entry is decoded from bytes as UTF-8.
  Names texts;
  for (const auto& attribute : frame.node().attr("attribute")) {
    if (attribute.attr("name").cast<std::string>() != key) continue;
    texts.clear();
    for (const auto& text : attribute.attr("strings")) texts.push_back(py::str(text.attr("decode")("utf-8")));
  }
  return texts;
}

// Settings that would change the recurrence are refused rather than ignored.
void refuse_unbuilt_settings(const NodeFrame& frame) {
  const std::string direction = frame.string_attribute("direction", "forward");
  if (direction != "forward") raise_node_error(frame, "direction " + direction + " is not supported");
  if (frame.has_attribute("clip")) raise_node_error(frame, "clip is not supported");
  if (frame.int_attribute("layout", 0) != 0) raise_node_error(frame, "layout 1 (batch first) is not supported");
  const Names activations = string_list(frame, "activations");
  // An empty list stands for the defaults. Any other list must be exactly Sigmoid then Tanh, the
  // two functions the step nodes below build.
  if (!activations.empty() && activations != Names{"Sigmoid", "Tanh"}) {
    raise_node_error(frame, "activations other than Sigmoid and Tanh are not supported");
  }
}

// The value of W, R or B as the one-direction matrix [rows, columns].
py::array gate_matrix(const NodeFrame& frame, size_t position, const char* role, const Shape& expected) {
  const py::object value = known_input(frame, position, role);
  // The tensor must carry a leading dimension of 1 for the single direction. For hidden 4 and
  // input size 3, W must be [1, 12, 3] and comes back as [12, 3].
  Shape wanted{1};
  wanted.insert(wanted.end(), expected.begin(), expected.end());
  if (array_shape(value) != wanted) {
    raise_node_error(frame, std::string("the ") + role + " needs the shape " +
                                py::str(py::cast(wanted)).cast<std::string>());
  }
  return reshape(value, expected);
}

// Rows [first, last) of a gate matrix, transposed to multiply from the right.
py::object block(const py::array& matrix, int64_t first, int64_t last) {
  // Takes one gate's rows and transposes them to [columns, rows], so a [batch, size] step times
  // the [size, hidden] block gives [batch, hidden]. ascontiguousarray gives the transposed view
  // its own row-major layout.
  const py::object rows = matrix[py::slice(first, last, 1)];
  return np_call("ascontiguousarray", rows.attr("T"));
}

py::object segment(const py::array& vector, int64_t first, int64_t last) {
  // np.array copies the slice, so the constant holds its own data rather than a view into B.
  return np_call("array", vector[py::slice(first, last, 1)]);
}

// Holds what every generated node of one GRU shares: the frame that layers are added through, x's
// data type, the default [batch, hidden] shape and the name prefix. zero_bias must be set before
// dense is called, because dense reads it as the bias operand.
class Unrolling {
 public:
  Unrolling(const NodeFrame& frame, py::object datatype, int64_t batch, int64_t hidden, std::string prefix)
      : frame_(frame), datatype_(std::move(datatype)), batch_(batch), hidden_(hidden), prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }

  std::string constant(const std::string& suffix, const py::object& value, const py::handle& datatype) const {
    const std::string name = prefix_ + suffix;
    // The constant gets no incoming edges, and its name is returned for use as an operand.
    add_layer(frame_, name, constant_record(value, datatype), {});
    return name;
  }

  // A step node of shape [batch, hidden]; `operands` pairs each key with its node.
  std::string node(const std::string& name, const char* op, const std::vector<std::pair<const char*, std::string>>& operands,
                   Shape shape = {}) const {
    py::dict record;
    record["op"] = op;
    Names sources;
    // Every operand also becomes an edge source, in the order given.
    for (const auto& [key, source] : operands) {
      record[key] = source;
      sources.push_back(source);
    }
    record["datatype"] = datatype_;
    record["format"] = "none";
    // An empty shape means the step shape [batch, hidden].
    record["output_shape"] = shape.empty() ? Shape{batch_, hidden_} : shape;
    add_layer(frame_, name, record, sources);
    return name;
  }

  std::string dense(const std::string& name, const std::string& a, const std::string& b) const {
    // Builds a product of A and B with the shared all-zero bias. Each gate's real bias is added by
    // its own add node.
    return node(name, "dense", {{"A", a}, {"B", b}, {"bias", zero_bias}});
  }

  std::string zero_bias;

 private:
  const NodeFrame& frame_;
  py::object datatype_;
  int64_t batch_, hidden_;
  std::string prefix_;
};

// The output at `position`, empty when the node leaves it out.
std::string output_or_empty(const NodeFrame& frame, size_t position) {
  return position < frame.output_count() ? frame.output(position) : std::string();
}

void import_gru(const NodeFrame& frame) {
  refuse_unbuilt_settings(frame);
  const std::string y = output_or_empty(frame, 0);
  const std::string y_h = output_or_empty(frame, 1);
  // With neither output used there is nothing to build, and no name to prefix the generated nodes
  // with.
  if (y.empty() && y_h.empty()) raise_node_error(frame, "neither Y nor Y_h is used");
  const Operand x = frame.operand(0);
  const Shape in = shape_of_rank(frame, x, 3);
  // X is [seq_length, batch, input_size]; the batch-first layout was already refused above.
  const int64_t steps = in[0], batch = in[1], size = in[2];
  // B and initial_h have no defaults here, because the bias sums and the first state read them
  // directly.
  if (!frame.optional_input(3)) raise_node_error(frame, "the bias input B is required");
  if (!frame.optional_input(5)) raise_node_error(frame, "the initial state initial_h is required");
  const Operand initial = frame.operand(5);
  const Shape h0 = shape_of_rank(frame, initial, 3);
  // Without a hidden_size attribute, the last dimension of initial_h is used.
  const int64_t hidden = frame.int_attribute("hidden_size", h0[2]);
  if (steps < 1) raise_node_error(frame, "the sequence needs at least one step");
  // each step adds about two dozen nodes of about 2 KiB each to the graph
  constexpr int64_t kBytesPerStep = 48 << 10;
  // checked_multiply guards the product; for example, 1000 steps ask for 1000 × 49,152 =
  // 49,152,000 bytes.
  require_import_memory(frame, importing::checked_multiply(steps, kBytesPerStep),
                        "unrolling " + std::to_string(steps) + " time steps");
  const py::object datatype = x.node["datatype"];
  const py::object w_type = frame.operand(1).node["datatype"];
  const py::object r_type = frame.operand(2).node["datatype"];
  const py::object b_type = frame.operand(3).node["datatype"];
  const py::array w = gate_matrix(frame, 1, "input weights W", {3 * hidden, size});
  const py::array r = gate_matrix(frame, 2, "recurrent weights R", {3 * hidden, hidden});
  const py::array b = gate_matrix(frame, 3, "biases B", {6 * hidden});
  // Nonzero applies the reset gate after the recurrent product, r ⊙ (h·Rh + brh). Zero applies it
  // before, (r ⊙ h)·Rh + brh.
  const bool reset_after = frame.int_attribute("linear_before_reset", 0) != 0;

  // Generated names follow Y_h, or Y when the node leaves Y_h out.
  Unrolling u(frame, datatype, batch, hidden, y_h.empty() ? y : y_h);
  const std::string& n = u.prefix();
  // A [1, hidden] row of ones, used below as the left side of 1 − z.
  const std::string ones = u.constant("_zq_gru_ones", np_call("ones", py::make_tuple(1, hidden), py::arg("dtype") = "float32"), datatype);
  // states[0] is initial_h flattened, for example [1, 2, 4] to [2, 4]. Each step appends its new
  // state, so states.back() is always the latest.
  std::vector<std::string> states{
      u.node(n + "_zq_gru_init_h", "reshape", {{"input", initial.name}}, {h0[0] * h0[1], h0[2]})};
  // W and R hold the gates as row blocks in the order z, r, h, each block hidden rows long.
  const std::string wz = u.constant("_zq_wz", block(w, 0, hidden), w_type);
  const std::string wr = u.constant("_zq_wr", block(w, hidden, 2 * hidden), w_type);
  const std::string wh = u.constant("_zq_wh", block(w, 2 * hidden, 3 * hidden), w_type);
  const std::string rz = u.constant("_zq_rz", block(r, 0, hidden), r_type);
  const std::string rr = u.constant("_zq_rr", block(r, hidden, 2 * hidden), r_type);
  const std::string rh = u.constant("_zq_rh", block(r, 2 * hidden, 3 * hidden), r_type);
  // Sums an input-bias segment and a recurrent one, each hidden long. For hidden 4, bias_sum(0, 3)
  // is B[0:4] + B[12:16].
  const auto bias_sum = [&](int64_t input_block, int64_t recurrent_block) {
    return np_call("add", segment(b, input_block * hidden, (input_block + 1) * hidden),
                   segment(b, recurrent_block * hidden, (recurrent_block + 1) * hidden));
  };
  const std::string bz = u.constant("_zq_bz", bias_sum(0, 3), b_type);
  const std::string br = u.constant("_zq_br", bias_sum(1, 4), b_type);
  // The candidate gate's two biases stay apart. The recurrent one is added next to the recurrent
  // product, which the reset gate multiplies when linear_before_reset is set.
  const std::string bwh = u.constant("_zq_bwh", segment(b, 2 * hidden, 3 * hidden), w_type);
  const std::string brh = u.constant("_zq_brh", segment(b, 5 * hidden, 6 * hidden), w_type);
  // The fully connected layer reads a bias; the gate biases are added apart.
  u.zero_bias = u.constant("_zq_gru_zero_bias", np_call("zeros", hidden, py::arg("dtype") = w_type), w_type);

  // Step names end in the step index, so each step's nodes are distinct. Each step reads the state
  // the step before it appended.
  for (int64_t i = 0; i < steps; ++i) {
    const std::string t = std::to_string(i);
    const std::string s = n + "_zq_gru_";
    const std::string previous = states.back();
    const std::string step_input = s + "inp_slice_" + t;
    py::dict record;
    record["op"] = "slice";
    record["input"] = x.name;
    record["axes"] = Shape{0, 1, 2};
    // Step i takes [i, 0, 0] up to [i+1, batch, size], one [1, batch, size] slice, which is
    // reshaped below to [batch, size].
    record["begin"] = Shape{i, 0, 0};
    record["end"] = Shape{i + 1, batch, size};
    record["strides"] = Shape{1, 1, 1};
    record["datatype"] = datatype;
    record["format"] = "none";
    record["output_shape"] = Shape{1, batch, size};
    add_layer(frame, step_input, record, {x.name});
    const std::string xt = u.node(s + "inp_reshape_" + t, "reshape", {{"input", step_input}}, {batch, size});

    // z = sigmoid(x·Wz + h·Rz + bz), with the two bias segments already summed in bz. The reset
    // gate r below is built the same way.
    u.dense(s + "zt1_" + t, xt, wz);
    u.dense(s + "zt2_" + t, previous, rz);
    u.node(s + "zt3_" + t, "add", {{"x", s + "zt1_" + t}, {"y", s + "zt2_" + t}});
    u.node(s + "zt4_" + t, "add", {{"x", s + "zt3_" + t}, {"y", bz}});
    const std::string z = u.node(s + "zt_" + t, "sigmoid", {{"x", s + "zt4_" + t}});
    u.dense(s + "rt1_" + t, xt, wr);
    u.dense(s + "rt2_" + t, previous, rr);
    u.node(s + "rt3_" + t, "add", {{"x", s + "rt1_" + t}, {"y", s + "rt2_" + t}});
    u.node(s + "rt4_" + t, "add", {{"x", s + "rt3_" + t}, {"y", br}});
    const std::string reset = u.node(s + "rt_" + t, "sigmoid", {{"x", s + "rt4_" + t}});
    u.dense(s + "ht1_" + t, xt, wh);
    if (reset_after) {
      u.dense(s + "ht2_" + t, previous, rh);
      u.node(s + "ht3_" + t, "add", {{"x", s + "ht2_" + t}, {"y", brh}});
      u.node(s + "ht4_" + t, "mul", {{"x", reset}, {"y", s + "ht3_" + t}});
    } else {
      u.node(s + "ht2_" + t, "mul", {{"x", reset}, {"y", previous}});
      u.dense(s + "ht3_" + t, s + "ht2_" + t, rh);
      u.node(s + "ht4_" + t, "add", {{"x", s + "ht3_" + t}, {"y", brh}});
    }
    u.node(s + "ht5_" + t, "add", {{"x", s + "ht1_" + t}, {"y", s + "ht4_" + t}});
    u.node(s + "ht6_" + t, "add", {{"x", s + "ht5_" + t}, {"y", bwh}});
    const std::string candidate = u.node(s + "ht_" + t, "tanh", {{"x", s + "ht6_" + t}});
    // New state = (1 − z) ⊙ candidate + z ⊙ previous state.
    u.node(s + "Ht1_" + t, "sub", {{"x", ones}, {"y", z}});
    u.node(s + "Ht2_" + t, "mul", {{"x", s + "Ht1_" + t}, {"y", candidate}});
    u.node(s + "Ht3_" + t, "mul", {{"x", z}, {"y", previous}});
    states.push_back(u.node(s + "Ht_" + t, "add", {{"x", s + "Ht2_" + t}, {"y", s + "Ht3_" + t}}));
  }

  // Y_h is the last state, reshaped to [1, batch, hidden].
  if (!y_h.empty()) u.node(y_h, "reshape", {{"input", states.back()}}, {1, batch, hidden});
  if (y.empty()) return;
  std::string joined = states.back();
  // With one step, the last state is Y's only slice, so no concat is built.
  if (steps > 1) {
    joined = y + "_zq_gru_concat";
    Names pieces(states.begin() + 1, states.end());
    // A known batch lets the steps stack along rows: 3 steps with batch 2 give [6, hidden], and
    // the reshape below makes [3, 1, 2, hidden].
    Shape joined_shape{steps * batch, hidden};
    // An open batch keeps a place of its own: the steps join along a new
    // leading axis rather than multiplying it.
    if (batch < 0) {
      for (auto& piece : pieces) {
        piece = u.node(piece + "_zq_gru_step", "reshape", {{"input", piece}}, {1, batch, hidden});
      }
      joined_shape = {steps, batch, hidden};
    }
    py::dict record;
    record["op"] = "concat";
    record["values"] = pieces;
    record["axis"] = 0;
    record["datatype"] = datatype;
    record["format"] = "none";
    record["output_shape"] = joined_shape;
    add_layer(frame, joined, record, pieces);
  }
  // Y is [seq_length, 1, batch, hidden], where the 1 is the single direction.
  u.node(y, "reshape", {{"input", joined}}, {steps, 1, batch, hidden});
}

}  // namespace

void bind_gru_handler(ImporterClass& cls, HandlerNames& names) { bind_handlers(cls, names, {{"GRU", &requiring<3, import_gru>}}); }

}  // namespace zk::onnx_reader
