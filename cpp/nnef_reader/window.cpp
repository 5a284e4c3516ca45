// Window attributes of the operations that slide a window over their input,
// their rank checks, and the NNEF window arithmetic of one dimension.
#include <array>

#include "core/errors.h"
#include "importing/shape_math.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Builds a list of `length` ones, the default used for stride and dilation when none is given.
py::list ones(int64_t length) {
  py::list list;
  for (int64_t i = 0; i < length; ++i) list.append(1);
  return list;
}

// Rounds toward negative infinity, as Python's // does, whereas C++ division truncates toward
// zero. For example, -7 / 2 gives -3, and the nonzero remainder with mixed signs moves it to -4. A
// zero divisor raises ZeroDivisionError.
int64_t floor_div(int64_t a, int64_t b) {
  if (b == 0) raise_zero_division_error("division by zero");
  const int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Raises AssertionError, which `guarded` catches and turns into a shape error for the node.
void check(bool condition, const char* message) {
  if (!condition) raise_assertion_error(message);
}

// An empty list is accepted, since it stands for the default.
bool empty_or(const py::object& list, size_t length) { return py::len(list) == 0 || py::len(list) == length; }

void check_window(const py::object& output_shape, const py::object& padding, const py::object& stride,
                  const py::object& dilation, const py::object& conv_filter) {
  // With a non-empty conv filter, padding, stride and dilation cover two fewer entries than the
  // output's rank; for example, rank 4 leaves 2. The filter's own rank must still equal the full
  // rank, and every extent must be positive.
  size_t length = py::len(output_shape);
  if (!conv_filter.is_none() && py::len(conv_filter) > 0) {
    length -= 2;
    check(py::len(conv_filter) == py::len(output_shape), "Conv filter rank does not match input rank");
    for (const auto& extent : conv_filter) check(as_int(extent) > 0, "Dimensions of filter must be strictly positive");
  }
  check(empty_or(padding, length), "Length of padding does not equal rank of input and is not zero");
  check(empty_or(stride, length), "Length of stride does not equal rank of input and is not zero");
  check(empty_or(dilation, length), "Length of dilation does not equal rank of input and is not zero");
}

// The shapes must have equal rank, and their first two entries must match exactly; later entries
// may differ.
void check_sample(const py::object& output_shape, const py::object& input_shape) {
  check(py::len(output_shape) == py::len(input_shape), "rank of output does not match rank of input");
  check(py::object(output_shape[py::int_(0)]).equal(input_shape[py::int_(0)]) &&
            py::object(output_shape[py::int_(1)]).equal(input_shape[py::int_(1)]),
        "batch and/or channel dimensions of input and output do not match");
}

// Runs `checks`; a failed one adds the bare node and raises the shape error.
template <class Checks>
void guarded(const py::object& self, const std::string& node_name, const std::string& input_name, Checks checks) {
  try {
    checks();
  } catch (py::error_already_set& error) {
    // Only AssertionError becomes a shape error naming the node and its input; any other Python
    // error propagates unchanged.
    if (!error.matches(PyExc_AssertionError)) throw;
    raise_shape_error(self, node_name, {input_name}, py::str(error.value()).cast<std::string>());
  }
}

}  // namespace

// Appends values only for names present in `attribs`, always in the fixed order bias, border,
// dilation, groups, normalize, padding, stride. The caller must therefore unpack them in that
// order. Each absent attribute takes its default.
py::list get_sliding_window_attribs(const py::object& operation, int64_t length, const py::object& attribs) {
  const py::object inputs = operation.attr("inputs");
  const py::object values = operation.attr("attribs");
  const auto wanted = [&](const char* name) { return attribs.contains(py::str(name)); };
  const auto given = [&](const char* name) { return values.contains(py::str(name)); };
  py::list result;
  if (wanted("bias")) {
    // A bias equal to 0.0 counts as no bias and yields the float 0.0, just as a missing bias does.
    const bool has_bias = inputs.contains("bias") && py::object(inputs["bias"]).not_equal(py::float_(0.0));
    result.append(has_bias ? py::object(inputs["bias"]) : py::float_(0.0));
  }
  if (wanted("border")) result.append(given("border") ? py::object(values["border"]) : py::str("constant"));
  if (wanted("dilation")) {
    // An empty dilation list is treated as absent and replaced by `length` ones; stride below
    // follows the same rule.
    const bool has = given("dilation") && py::len(values["dilation"]) > 0;
    result.append(has ? py::object(values["dilation"]) : py::object(ones(length)));
  }
  if (wanted("groups")) result.append(given("groups") ? py::object(values["groups"]) : py::int_(1));
  if (wanted("normalize")) result.append(given("normalize") ? py::object(values["normalize"]) : py::bool_(false));
  // The padding default is an empty list, which check_window accepts as the default.
  if (wanted("padding")) result.append(given("padding") ? py::object(values["padding"]) : py::list());
  if (wanted("stride")) {
    const bool has = given("stride") && py::len(values["stride"]) > 0;
    result.append(has ? py::object(values["stride"]) : py::object(ones(length)));
  }
  return result;
}

void sliding_window_error_check(const py::object& self, const py::object& output_shape, const py::object& padding,
                                const py::object& stride, const py::object& dilation, const std::string& node_name,
                                const std::string& input_name, const py::object& conv_filter) {
  guarded(self, node_name, input_name, [&] { check_window(output_shape, padding, stride, dilation, conv_filter); });
}

// With no padding pair, the extent is ceil(input / stride), computed as -floor_div(-input,
// stride). The padding is whatever that extent needs, with any odd unit going after. For example,
// input 7, window 3, stride 2 and dilation 1 give dilated 3, extent 4, total 2*... i.e.
// (4-1)*2+3-7 = 2, so padding is 1 before and 1 after.
WindowExtent window_extent(int64_t input, int64_t window, int64_t stride, int64_t dilation, const py::handle& pair) {
  const int64_t dilated = (window - 1) * dilation + 1;
  if (pair.is_none()) {
    const int64_t extent = -floor_div(-input, stride);
    const int64_t total = (extent - 1) * stride + dilated - input;
    // A total of zero or less means the windows already fit, so no padding is added.
    if (total <= 0) return {extent, 0, 0};
    return {extent, total / 2, total - total / 2};
  }
  const int64_t before = as_int(pair[py::int_(0)]), after = as_int(pair[py::int_(1)]);
  // With an explicit pair, the extent is floor((input + before + after - dilated) / stride) + 1.
  // For example, 7, 1, 1 and 3 with stride 2 give 6 / 2 + 1 = 4.
  return {floor_div(input + before + after - dilated, stride) + 1, before, after};
}

void require_4d_data(const std::string& op, const std::string& name, size_t rank, const std::string& layer) {
  if (rank == 4) return;
  // "an" is chosen only when the op's first character is a lowercase vowel.
  const std::string article = op.find_first_of("aeiou") == 0 ? "an " : "a ";
  raise_value_error(op + " " + name + ": " + article + op + " over " + std::to_string(rank) +
                    "-D data is not supported (" + layer + ")");
}

// The first size below 1 raises a ValueError, and the message quotes the whole window.
void require_window_sizes(const std::string& op, const std::string& name, const Shape& size) {
  for (const int64_t extent : size) {
    if (extent >= 1) continue;
    raise_value_error(op + " " + name + ": its window " + importing::shape_text(size) +
                      " has a size below 1 (a window covers at least one entry of every dimension)");
  }
}

// get_sliding_window_attribs is bound as static, since it reads only its arguments. The two checks
// are bound as methods because a failure needs the importer to report the shape error.
void bind_window_helpers(ImporterClass& cls) {
  cls.def_static("get_sliding_window_attribs", &get_sliding_window_attribs, py::arg("operation"), py::arg("length"),
                 py::arg("attribs"),
                 "\n        Function to get attributes for sliding window operations\n"
                 "        with the exception of conv / deconv since their attribute length\n"
                 "        is tied to their spatial dimensions\n        ");
  cls.def("sliding_window_error_check", [](py::object self, py::object output_shape, py::object padding,
                                           py::object stride, py::object dilation, std::string node_name,
                                           std::string input_name, py::object conv_filter) {
    sliding_window_error_check(self, output_shape, padding, stride, dilation, node_name, input_name, conv_filter);
  }, py::arg("output_shape"), py::arg("padding"), py::arg("stride"), py::arg("dilation"), py::arg("node_name"),
          py::arg("input_name"), py::arg("conv_filter") = py::none(),
          "\n        Checks for correct shapes in sliding window op\n        :param output_shape:\n"
          "        :param padding:\n        :param stride:\n        :param dilation:\n        :param node_name:\n"
          "        :param input_name:\n        :param conv_filter:\n        :return:\n        ");
  // Reports a failed rank or batch/channel check as a shape error for `node_name`, in the same way
  // sliding_window_error_check does.
  cls.def("sample_error_check", [](py::object self, py::object output_shape, py::object input_shape,
                                   std::string node_name, std::string input_name) {
    guarded(self, node_name, input_name, [&] { check_sample(output_shape, input_shape); });
  }, py::arg("output_shape"), py::arg("input_shape"), py::arg("node_name"), py::arg("input_name"),
          "\n        Check sampling operation's shapes\n        :param output_shape:\n        :param input_shape:\n"
          "        :param node_name:\n        :param input_name:\n        :return:\n        ");
}

}  // namespace zk::nnef_reader
