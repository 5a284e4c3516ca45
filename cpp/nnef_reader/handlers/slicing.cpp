// Slices of one input, and splits into one slice per output.
#include <algorithm>

#include "core/errors.h"
#include "importing/slice_bounds.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Raises Python's AssertionError, which import_slice catches so that only this node fails.
void check(bool condition, const char* message) {
  if (!condition) raise_assertion_error(message);
}

// A slice layer takes one range per axis.
bool listed_once(Shape axes) {
  // The axes arrive by value, so sorting leaves the caller's order alone and brings duplicates
  // side by side: {2, 0, 2} sorts to {0, 2, 2}.
  std::sort(axes.begin(), axes.end());
  return std::adjacent_find(axes.begin(), axes.end()) == axes.end();
}

void import_slice(const Op& op) {
  const std::string name = op.output("output");
  const std::string input_name = op.input_name("input");
  const Shape input = ints_of(op.record("input")["output_shape"]);
  const py::object axes = op.attr("axes");
  const Shape axis_list = ints_of(axes), begins = ints_of(op.attr("begin")), ends = ints_of(op.attr("end"));
  // A missing or empty stride list means a step of 1 on every listed axis.
  const Shape strides = op.has_attr("stride") && py::len(op.attr("stride")) ? ints_of(op.attr("stride"))
                                                                             : Shape(axis_list.size(), 1);
  const bool unit_strides = std::all_of(strides.begin(), strides.end(), [](int64_t step) { return step == 1; });
  // Bounds counted from the end become absolute indices, clamped to one
  // before the start and the extent; with unit strides an end of 0 means the extent.
  Shape shape = input, first, last;
  try {
    // The axis checks run before any axis indexes input below.
    for (int64_t axis : axis_list) check(axis >= 0, "All items in axes must be non-negative");
    for (int64_t axis : axis_list) check(axis < int64_t(input.size()), "All items in axes must be less than the rank of input");
    check(listed_once(axis_list), "No axis may be listed twice in axes");
    check(begins.size() == axis_list.size() && ends.size() == axis_list.size() && strides.size() == axis_list.size(),
          "begin, end and stride must have one entry per axis");
    for (size_t i = 0; i < axis_list.size(); ++i) {
      const int64_t a = axis_list[i], extent = input[a], step = strides[i];
      const auto bound = [extent](int64_t offset) {
        // With extent 5, an offset of -2 becomes 3, -9 becomes -4 and clamps to -1, and 7 clamps
        // to 5.
        return std::clamp<int64_t>(offset < 0 ? offset + extent : offset, -1, extent);
      };
      const int64_t b = bound(begins[i]);
      // Example: begin 1 and end 0 over extent 5 with unit strides give the range 1 to 5.
      const int64_t e = unit_strides && ends[i] == 0 ? extent : bound(ends[i]);
      check(step != 0, "stride must be non-zero");
      // A positive step needs 0 <= b <= e, and a negative one needs e <= b < extent, so an end of
      // -1 lets a backward slice reach index 0.
      check(step > 0 ? 0 <= b && b <= e : e <= b && b < extent, "slice range is invalid");
      first.push_back(b);
      last.push_back(e);
      shape[a] = strided_extent(b, e, step);
    }
  } catch (py::error_already_set& error) {
    // Only assertion failures, such as check raises, become a failure of this node; other errors
    // propagate.
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, {input_name}, py::str(error.value()).cast<std::string>());
  }
  py::dict record("op"_a = "slice", "input"_a = input_name, "axes"_a = axes, "begin"_a = new_list(first),
                  "end"_a = new_list(last));
  // Strides are recorded only when some step differs from 1.
  if (!unit_strides) record["strides"] = new_list(strides);
  record["output_shape"] = new_list(shape);
  op.add(name, record, {input_name});
}

// The last output takes what a ratio unit that does not divide the extent leaves.
void import_split(const Op& op) {
  const std::string input_name = op.input_name("value");
  const Shape input = ints_of(op.record("value")["output_shape"]);
  const int64_t axis = as_int(op.attr("axis"));
  const Shape ratios = ints_of(op.attr("ratios"));
  int64_t total = 0;
  for (int64_t ratio : ratios) total += ratio;
  // This check also keeps the division below from dividing by zero.
  if (total <= 0) raise_value_error("split ratios must add up to more than 0");
  // Example: extent 10 with ratios [1, 2] gives total 3 and unit 3, so the first output takes 0 to
  // 3 and the last takes 3 to 10, remainder included.
  const int64_t unit = input.at(axis) / total;
  Shape axes;
  // Each slice lists every axis, and all axes but axis keep their full range.
  for (size_t i = 0; i < input.size(); ++i) axes.push_back(int64_t(i));
  const py::list shared_axes = new_list(axes);
  const py::object outputs = op.outputs("values");
  int64_t start = 0, covered = 0;
  // ratios.at throws when there are more outputs than ratios.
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
    // The next output begins where this one ends.
    start = end[axis];
  }
}

}  // namespace

void bind_slicing_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_slice", import_slice}, {"import_split", import_split}});
}

}  // namespace zk::nnef_reader
