// Fully connected layers (a matrix product and a bias addition) and plain
// matrix products.
#include <algorithm>

#include "core/array.h"
#include "core/say.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/frame.h"
#include "mmdnn_reader/handlers/layer_weights.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Flattens inputs above rank 2 to [N, rest] with a reshape node. It then adds a matmul with the
// constant name_b, and an add with the constant name_bias. Example: an input of [8,7,7,64]
// flattens to [8,3136], and the weights must be [3136, units].
void import_FullyConnected(const OpFrame& frame) {
  const std::string name = frame.name();
  std::string input = frame.input_name(0);
  const Shape in = frame.input_record(0).output_shape();
  const int64_t units = frame.integer("units");
  // The batch stays: [N, rest] rather than [1, N * rest].
  const Shape flat{in.empty() ? 1 : in[0], in.empty() ? 1 : importing::volume(in) / std::max<int64_t>(1, in[0])};
  const bool weighted = frame.importer().has_weights();
  // The lambda makes random weights in the [rest, units] layout that file weights are checked
  // against below.
  const py::object source = frame.weights_or([&] { return py::dict("weights"_a = frame.random_values({flat[1], units})); });
  if (in.size() > 2) {
    const std::string reshape = name + "_reshape";
    const py::object target = py::cast(flat);
    frame.add(reshape,
              py::dict("op"_a = "reshape", "input"_a = input, "shape"_a = target, "output_shape"_a = target,
                       "maintain_format"_a = false),
              {input});
    input = reshape;
  }
  py::object matrix = frame.weight(source, "weights");
  // File weights must hold rest*units values in the shape [rest, units]. Random weights are made
  // in that shape already.
  if (weighted) {
    matrix = sized_weight(name, "weights", matrix, flat[1] * units);
    check_weight_shape(name, "weights", matrix, {flat[1], units},
                       std::to_string(flat[1]) + " inputs by " + std::to_string(units) + " units");
  }
  frame.importer().add_weight(name + "_b", matrix, name);
  py::object bias;
  // The bias comes from the file only when use_bias is set and a weight file exists. Otherwise it
  // is units zeros, so the add node always has a y operand.
  if (frame.flag("use_bias") && weighted) {
    bias = sized_weight(name, "bias", frame.weight(source, "bias"), units);
    check_last_axis_weight(name, "bias", bias);
  } else {
    bias = frame.filled(units, 0.0);
  }
  frame.importer().add_weight(name + "_bias", bias, name);
  Shape shape = frame.output_shape();
  // A 4-D output keeps only its last two axes, for example [1,1,8,10] becomes [8,10].
  if (shape.size() == 4) shape = {shape[2], shape[3]};
  const py::object output_shape = py::cast(shape);
  frame.add(name + "_mul",
            py::dict("op"_a = "matmul", "A"_a = input, "B"_a = name + "_b", "transposeA"_a = false,
                     "transposeB"_a = false, "output_shape"_a = output_shape),
            {input, name + "_b"});
  frame.add(name,
            py::dict("op"_a = "add", "x"_a = name + "_mul", "y"_a = name + "_bias", "output_shape"_a = output_shape),
            {name + "_mul", name + "_bias"});
}

// A transposed constant B gets a transposed copy of its own, so other
// consumers of the constant and a second run see the stored orientation.
std::string transposed_constant(const OpFrame& frame, const std::string& b_name, const Record& b) {
  // The copy's name joins this node's name with the constant's name, so each MatMul that
  // transposes the constant gets its own copy. The transposed values are made contiguous.
  const std::string copy = frame.name() + "_" + b_name + "_transposed";
  const Shape shape = b.output_shape();
  const py::object transposed_shape = py::cast(Shape{shape.at(1), shape.at(0)});
  const py::object values = np_call("ascontiguousarray", transpose(b["np_tensor"], {1, 0}));
  frame.add(copy, py::dict("op"_a = "constant", "np_tensor"_a = values, "shape"_a = transposed_shape,
                           "dtype"_a = b.has("dtype") ? b["dtype"] : values.attr("dtype"),
                           "output_shape"_a = transposed_shape));
  return copy;
}

// A constant B with transpose_b set is swapped for a pre-transposed copy, and transposeB is
// cleared. The inner sizes are checked, and then a single "matmul" node is added with its derived
// output shape.
void import_MatMul(const OpFrame& frame) {
  const std::string name = frame.name();
  const auto [a_name, a] = frame.producer(0);
  Record b = frame.input_record(1);
  std::string b_name = frame.input_name(1);
  const bool ta = frame.flag("transpose_a");
  bool tb = frame.flag("transpose_b");
  if (tb && b.has("op") && b.op() == "constant") {
    b_name = transposed_constant(frame, b_name, b);
    b = frame.graph().node(b_name);
    tb = false;
  }
  Shape sa = a.output_shape();
  Shape sb = b.output_shape();
  bool fits = sa.size() >= 2 && sb.size() >= 2;
  // A's axis 1 (axis 0 when A is transposed) must equal B's axis 0 (axis 1 when B is transposed).
  if (fits) fits = sa[ta ? 0 : 1] == sb[tb ? 1 : 0];
  if (!fits) {
    say("node_a shape" + py::str(py::cast(sa)).cast<std::string>() + " node_b shape" +
        py::str(py::cast(sb)).cast<std::string>());
    say(frame.flag("transpose_a") ? "True" : "False");
    frame.shape_failure(name, {a_name, b_name},
                        with_shape(a_name, sa) + (ta ? ", transposed," : "") + " and " + with_shape(b_name, sb) +
                            (tb ? ", transposed," : "") + " do not multiply");
  }
  // Reversing the axes stands in for transposition when deriving the shape: [5,3] transposed
  // becomes [3,5].
  if (ta) std::reverse(sa.begin(), sa.end());
  if (tb) std::reverse(sb.begin(), sb.end());
  // The output is A's axes without its last one, followed by B's axes from index min(rank A - 1,
  // rank B). Example: A [2,3] and B [3,4] give [2] followed by [4], which is [2,4].
  Shape shape(sa.begin(), sa.end() - 1);
  const size_t from = std::min(sa.size() - 1, sb.size());
  shape.insert(shape.end(), sb.begin() + static_cast<std::ptrdiff_t>(from), sb.end());
  frame.add(name,
            py::dict("op"_a = "matmul", "A"_a = a_name, "B"_a = b_name, "transposeA"_a = ta, "transposeB"_a = tb,
                     "output_shape"_a = shape),
            {a_name, b_name});
}

}  // namespace

void bind_dense_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_FullyConnected", &import_FullyConnected}, {"import_MatMul", &import_MatMul}});
}

}  // namespace zk::mmdnn_reader
