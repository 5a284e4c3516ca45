// Fully connected layers and matrix products.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// The writer's layer takes a bias node: without one, a constant of zeros.
std::string linear_bias(const Op& op, const std::string& name, int64_t channels) {
  // A bias input that names a tensor is used as it is; a literal other than 0 becomes a constant
  // of `channels` copies named `<output>_bias`. A literal 0 falls through to the zeros constant
  // below, like a missing bias.
  if (op.has_input("bias")) {
    const py::object bias = op.input("bias");
    if (is_text(bias)) return bias.cast<std::string>();
    if (!bias.equal(py::float_(0.0))) {
      const py::list shape = new_list({channels});
      op.add(name + "_bias", py::dict("op"_a = "constant", "shape"_a = shape, "output_shape"_a = shape,
                                      "np_tensor"_a = op.filled(name + "_bias", shape, bias),
                                      "np_dtype"_a = scalar_type("float32")),
             {});
      return name + "_bias";
    }
  }
  // Because every path returns a node name, `import_linear` can always list the bias as a third
  // input edge.
  const std::string zeros = name + "_zq_linear_zeros_bias";
  const py::list shape = new_list({channels});
  op.add(zeros, py::dict("op"_a = "constant", "shape"_a = shape, "output_shape"_a = shape,
                         "np_tensor"_a = op.filled(zeros, shape, py::float_(0.0)),
                         "np_dtype"_a = scalar_type("float32")),
         {});
  return zeros;
}

void import_linear(const Op& op) {
  const std::string name = op.output("output");
  const Record input = op.record("input"), filter = op.record("filter");
  const std::string input_name = op.input_name("input"), filter_name = op.input_name("filter");
  // Output channels come from the filter's first dimension. For example, input [8, 512] and filter
  // [1000, 512] give an output of [8, 1000].
  const int64_t channels = as_int(filter["output_shape"][py::int_(0)]);
  const py::list shape = new_list({as_int(input["output_shape"][py::int_(0)]), channels});
  const std::string bias = linear_bias(op, name, channels);
  op.add(name, py::dict("op"_a = "linear", "A"_a = input_name, "B"_a = filter_name, "bias"_a = bias,
                        "output_shape"_a = shape),
         {input_name, filter_name, bias});
}

// Each failed check raises an AssertionError with no message. The handler in `import_matmul` turns
// it into a refusal with the shape text.
void check(bool condition) {
  if (!condition) raise_assertion_error("");
}

// The matmul check carries no message of its own; the refusal says what failed.
std::string not_multiplying(const std::string& a_name, const Shape& a, const std::string& b_name, const Shape& b) {
  return "matmul of " + a_name + " of shape " + importing::shape_text(a) + " and " + b_name + " of shape " +
         importing::shape_text(b) + ": the shapes do not multiply";
}

void import_matmul(const Op& op) {
  const std::string name = op.output("C");
  const Record a = op.record("A"), b = op.record("B");
  const std::string a_name = op.input_name("A"), b_name = op.input_name("B");
  const py::object transpose_a = op.attr("transposeA");
  py::object transpose_b = op.attr("transposeB");
  const bool tr_a = truthy(transpose_a);
  bool tr_b = truthy(transpose_b);
  const Shape a_shape = ints_of(a["output_shape"]);
  Shape b_shape = ints_of(b["output_shape"]);
  // Rank-0 operands are refused with the same message before any shape arithmetic indexes into
  // them.
  if (a_shape.empty() || b_shape.empty()) {
    op.fail(name, {a_name, b_name}, "", not_multiplying(a_name, a_shape, b_name, b_shape));
  }
  // A stored 2-D B that is read transposed gets its data, `output_shape` and `shape` transposed in
  // place, and the node is then written with transposeB false. For example, B of [10, 64] becomes
  // [64, 10].
  if (tr_b && b.op() == "constant" && b.has("np_tensor") && b_shape.size() == 2) {
    b.set("np_tensor", transpose(b["np_tensor"], {1, 0}));
    b_shape = {b_shape[1], b_shape[0]};
    const py::list turned = new_list(b_shape);
    b.set("output_shape", turned);
    b.set("shape", turned);
    tr_b = false;
    transpose_b = py::bool_(false);
  }
  // Matrices are the last two dimensions; those before them broadcast.
  Shape shape;
  try {
    check(a_shape.size() >= 2 && b_shape.size() >= 2);
    check(a_shape.size() == b_shape.size());
    const size_t rank = a_shape.size();
    // Each leading dimension must match, or one of the two must be 1, and the larger size is kept.
    // For example, [1, 3, 4, 5] and [2, 3, 5, 6] give the batch dimensions [2, 3].
    for (size_t i = 0; i + 2 < rank; ++i) {
      check(a_shape[i] == b_shape[i] || a_shape[i] == 1 || b_shape[i] == 1);
      shape.push_back(std::max(a_shape[i], b_shape[i]));
    }
    // The summed dimension is A's columns, or its rows when transposed, and B's rows, or its
    // columns when transposed. For example, A [4, 5] and B [5, 6] give [4, 6]; A [5, 4] with
    // transposeA gives the same result.
    const int64_t inner_a = tr_a ? a_shape[rank - 2] : a_shape[rank - 1];
    const int64_t inner_b = tr_b ? b_shape[rank - 1] : b_shape[rank - 2];
    check(inner_a == inner_b);
    shape.push_back(tr_a ? a_shape[rank - 1] : a_shape[rank - 2]);
    shape.push_back(tr_b ? b_shape[rank - 2] : b_shape[rank - 1]);
  } catch (py::error_already_set& error) {
    // Only failures from `check` become a refusal; any other Python error passes through
    // unchanged.
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, {a_name, b_name}, "", not_multiplying(a_name, a_shape, b_name, b_shape));
  }
  op.add(name, py::dict("op"_a = "matmul", "A"_a = a_name, "B"_a = b_name, "transposeA"_a = transpose_a,
                        "transposeB"_a = transpose_b, "output_shape"_a = new_list(shape)),
         {a_name, b_name});
}

}  // namespace

void bind_dense_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_linear", import_linear}, {"import_matmul", import_matmul}});
}

}  // namespace zk::nnef_reader
