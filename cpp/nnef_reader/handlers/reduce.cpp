// Reductions over a set of axes; the reduced dimensions stay with extent 1.
// A 4-D node's axes are renumbered channels-last by the conversion pass.
#include <set>

#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// The checks run in a fixed order: negative axes, then axes out of range, then duplicates. For
// axes [1,1] at rank 3, only the uniqueness check fails.
void check_axes(const Shape& axes, size_t rank) {
  for (int64_t axis : axes) {
    if (axis < 0) raise_assertion_error("All items in axes must be non-negative");
  }
  for (int64_t axis : axes) {
    if (axis >= int64_t(rank)) raise_assertion_error("All items in axes must be less than the rank of input");
  }
  if (std::set<int64_t>(axes.begin(), axes.end()).size() != axes.size()) {
    raise_assertion_error("All items in axes must be unique");
  }
}

void import_reduce(const Op& op, const py::object& op_name) {
  const std::string name = op.output("output");
  const Record input = op.record("input");
  const std::string input_name = op.input_name("input");
  const py::object axes = op.attr("axes");
  Shape shape = ints_of(input["output_shape"]);
  const Shape reduced = ints_of(axes);
  // An AssertionError from the checks is routed to op.fail with the input as the source; any other
  // error propagates.
  try {
    check_axes(reduced, shape.size());
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, {input_name}, py::str(error.value()).cast<std::string>());
  }
  // For example, an input of [2,3,4] reduced over axes [1,2] gives [2,1,1].
  for (int64_t axis : reduced) shape[axis] = 1;
  // A normalized sum is a mean.
  const bool mean = op.has_attr("normalize") && truthy(op.attr("normalize"));
  // Whenever normalize is true, the op becomes mean_reduce, whichever handler was called,
  // including sum_reduce.
  op.add(name, py::dict("op"_a = mean ? py::str("mean_reduce") : op_name, "input"_a = input_name, "axes"_a = axes, "output_shape"_a = new_list(shape)),
         {input_name});
}

// Takes the op name as a constant character array, so that each wrapper is a plain single-argument
// handler.
template <const char* op_name>
void reduce(const Op& op) {
  import_reduce(op, py::str(op_name));
}

constexpr char kMax[] = "max_reduce", kMean[] = "mean_reduce", kMin[] = "min_reduce", kSum[] = "sum_reduce";

}  // namespace

// Exposes import_reduce with an op_name parameter, plus one fixed-name wrapper per reduction.
void bind_reduce_handlers(ImporterClass& cls) {
  bind_body(cls, "import_reduce", "op_name", &import_reduce);
  bind_handlers(cls, {{"import_max_reduce", reduce<kMax>},
                      {"import_mean_reduce", reduce<kMean>},
                      {"import_min_reduce", reduce<kMin>},
                      {"import_sum_reduce", reduce<kSum>}});
}

}  // namespace zk::nnef_reader
