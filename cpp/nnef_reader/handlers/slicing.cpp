// Slices of one input, and splits into one slice per output.
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

void check(bool condition, const char* message) {
  if (!condition) raise_assertion_error(message);
}

void import_slice(const Op& op) {
  const std::string name = op.output("output");
  const std::string input_name = op.input_name("input");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const py::object axes = op.attr("axes");
  const Shape axis_list = ints_of(axes), begins = ints_of(op.attr("begin")), ends = ints_of(op.attr("end"));
  try {
    for (int64_t axis : axis_list) check(axis >= 0, "All items in axes must be non-negative");
    for (int64_t axis : axis_list) check(axis < int64_t(input.size()), "All items in axes must be less than the rank of input");
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, {input_name}, py::str(error.value()).cast<std::string>());
  }
  // Bounds counted from the end (negative, or an end of 0) become absolute
  // indices, as the writer's slice layer reads them.
  Shape shape = input, first, last;
  for (size_t i = 0; i < axis_list.size(); ++i) {
    const int64_t a = axis_list[i], extent = input[a];
    const int64_t b = begins.at(i) < 0 ? begins[i] + extent : begins[i];
    const int64_t e = ends.at(i) <= 0 ? ends[i] + extent : ends[i];
    first.push_back(b);
    last.push_back(e);
    shape[a] = e - b;
  }
  op.add(name, py::dict("op"_a = "slice", "input"_a = input_name, "axes"_a = axes, "begin"_a = new_list(first),
                        "end"_a = new_list(last),
                        "output_shape"_a = new_list(shape)),
         {input_name});
}

// The last output takes what a ratio unit that does not divide the extent leaves.
void import_split(const Op& op) {
  const std::string input_name = op.input_name("value");
  const Shape input = ints_of(op.record("value")["output_shape"]);
  const int64_t axis = as_int(op.attr("axis"));
  const Shape ratios = ints_of(op.attr("ratios"));
  int64_t total = 0;
  for (int64_t ratio : ratios) total += ratio;
  if (total <= 0) raise_value_error("split ratios must add up to more than 0");
  const int64_t unit = input.at(axis) / total;
  Shape axes;
  for (size_t i = 0; i < input.size(); ++i) axes.push_back(int64_t(i));
  const py::list shared_axes = new_list(axes);
  const py::object outputs = op.outputs("values");
  int64_t start = 0, covered = 0;
  for (size_t k = 0; k < py::len(outputs); ++k) {
    covered += ratios.at(k);
    Shape begin(input.size(), 0), end = input;
    begin[axis] = start;
    end[axis] = k + 1 == py::len(outputs) ? input[axis] : unit * covered;
    Shape shape = end;
    shape[axis] = end[axis] - begin[axis];
    const std::string name = py::str(outputs[py::int_(k)]).cast<std::string>();
    op.add(name, py::dict("op"_a = "slice", "input"_a = input_name, "axes"_a = shared_axes, "begin"_a = new_list(begin),
                          "end"_a = new_list(end), "output_shape"_a = new_list(shape)),
           {input_name});
    start = end[axis];
  }
}

}  // namespace

void bind_slicing_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_slice", import_slice}, {"import_split", import_split}});
}

}  // namespace zk::nnef_reader
