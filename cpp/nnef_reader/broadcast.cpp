// The element-wise broadcast rule of two-operand operations. In a channels-first
// model a 4-D operand is compared channels-last, so that a [1, C] or [C] second
// operand lines up with the channels.
#include <optional>

#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

using Dims = std::vector<std::optional<int64_t>>;

Dims dims_of(const Shape& shape) { return Dims(shape.begin(), shape.end()); }

Dims channels_last(const Dims& dims) { return {dims[0], dims[2], dims[3], dims[1]}; }
Dims channels_first(const Dims& dims) { return {dims[0], dims[3], dims[1], dims[2]}; }

bool fits(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  return !a || !b || *a == *b || *a == 1 || *b == 1;
}

int64_t volume(const Shape& shape) {
  int64_t product = 1;
  for (int64_t extent : shape) product *= extent;
  return product;
}

std::string shape_text(const py::handle& list) { return py::repr(list).cast<std::string>(); }

}  // namespace

// The check pairs the working lists from the front; the result is the larger
// operand's shape grown wherever it holds a 1 against a larger extent, in that
// operand's own layout.
py::list define_elementwise_binary_output_shape(const py::object& self, const py::object& x, const py::object& y) {
  const py::object x_shape = x["output_shape"];
  const py::object y_shape = y["output_shape"];
  const Shape x_own = ints_of(x_shape), y_own = ints_of(y_shape);
  Dims x_dims = dims_of(x_own), y_dims = dims_of(y_own);
  if (x_dims.size() > y_dims.size()) y_dims.insert(y_dims.begin(), x_dims.size() - y_dims.size(), std::nullopt);
  const bool channels_first_model = is_text(self.attr("nnef_format")) &&
                                    self.attr("nnef_format").cast<std::string>() == "nchw";
  const bool x_turned = channels_first_model && x_own.size() == 4;
  const bool y_turned = channels_first_model && y_own.size() == 4;
  if (x_turned) x_dims = channels_last(x_dims);
  if (y_turned) y_dims = channels_last(y_dims);
  const size_t pairs = std::min(x_dims.size(), y_dims.size());
  for (size_t i = 0; i < pairs; ++i) {
    if (!fits(x_dims[i], y_dims[i])) {
      raise_assertion_error("Binary operands could not be broadcast together with shapes " + shape_text(x_shape) +
                            ", " + shape_text(y_shape));
    }
  }
  const bool x_wins = volume(x_own) >= volume(y_own);
  Dims result = x_wins ? x_dims : y_dims;
  const Dims& other = x_wins ? y_dims : x_dims;
  for (size_t i = 0; i < pairs; ++i) {
    if (!result[i] || (*result[i] == 1 && other[i])) result[i] = other[i];
  }
  if (x_wins ? x_turned : y_turned) result = channels_first(result);
  Shape shape;
  for (const auto& extent : result) shape.push_back(extent.value_or(1));
  return new_list(shape);
}

py::list calc_binary_output(const py::object& self, const std::string& node_name, const py::object& node_x,
                            const py::object& node_y, const std::string& x_name, const std::string& y_name) {
  try {
    return self.attr("define_elementwise_binary_output_shape")(node_x, node_y).cast<py::list>();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AssertionError)) throw;
    const std::string message = py::str(error.value()).cast<std::string>();
    raise_shape_error(self, node_name, {x_name, y_name}, message);
  }
}

void bind_broadcast(ImporterClass& cls) {
  cls.def("define_elementwise_binary_output_shape", &define_elementwise_binary_output_shape, py::arg("x"),
          py::arg("y"),
          "Get output shape of binary op\n:param x: First input node\n:param y: Second input node\n"
          ":return: Shape as list");
  cls.def("calc_binary_output", &calc_binary_output, py::arg("node_name"), py::arg("node_x"), py::arg("node_y"),
          py::arg("x_name"), py::arg("y_name"),
          "Use this function to get binary op's output shape\nThis function also handles shape propagation errors\n"
          ":param node_name: Name of binary node\n:param node_x: x input node\n:param node_y: y input node\n"
          ":param x_name: x input name\n:param y_name: y input name\n:return: Binary operation's output shape");
}

}  // namespace zk::nnef_reader
