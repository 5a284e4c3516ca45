// The element-wise broadcast rule of two-operand operations, as NNEF defines
// it: an operand of lower rank lines up with the other from the first
// dimension (its missing trailing dimensions are 1s).
#include <algorithm>

#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

bool fits(int64_t a, int64_t b) { return a == b || a == 1 || b == 1; }

std::string shape_text(const py::handle& list) { return py::repr(list).cast<std::string>(); }

Shape padded(Shape shape, size_t rank) {
  shape.resize(std::max(rank, shape.size()), 1);
  return shape;
}

}  // namespace

// The result has the higher rank of the two; each extent is the one that is not 1.
py::list define_elementwise_binary_output_shape(const py::object& /*self*/, const py::object& x, const py::object& y) {
  const py::object x_shape = x["output_shape"];
  const py::object y_shape = y["output_shape"];
  const size_t rank = std::max(py::len(x_shape), py::len(y_shape));
  const Shape x_dims = padded(ints_of(x_shape), rank), y_dims = padded(ints_of(y_shape), rank);
  Shape shape;
  for (size_t i = 0; i < rank; ++i) {
    if (!fits(x_dims[i], y_dims[i])) {
      raise_assertion_error("Binary operands could not be broadcast together with shapes " + shape_text(x_shape) +
                            ", " + shape_text(y_shape));
    }
    shape.push_back(x_dims[i] == 1 ? y_dims[i] : x_dims[i]);
  }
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
