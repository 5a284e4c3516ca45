// Free functions that compute the output shape of an operation from the
// shapes of its operands. Results are always new lists.
#include <algorithm>
#include <string>
#include <optional>

#include "core/errors.h"
#include "core/python.h"
#include "core/record.h"

namespace zk {
namespace {

// A list of integers given as `argument`; TypeError naming the argument for
// anything else (a None entry of an unknown dimension, a text).
Shape integers(const py::handle& value, const std::string& argument) {
  try {
    return value.cast<Shape>();
  } catch (const py::cast_error&) {
    raise_type_error(argument + " must be a list of integers, not " + py::repr(value).cast<std::string>());
  }
}

// The shape a node record holds under output_shape; a value that holds none
// by key (a bare shape) is refused naming the argument.
Shape shape_of(const py::handle& record, const std::string& argument) {
  py::object shape;
  try {
    shape = record[py::str("output_shape")];
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    raise_type_error(argument + " must be a node record, a mapping holding output_shape (such as {'output_shape': " +
                     "[1, 8]}), not " + py::repr(record).cast<std::string>());
  }
  return integers(shape, "The output_shape of " + argument);
}

bool assertions_enabled() { return import("sys").attr("flags").attr("optimize").cast<int>() == 0; }

std::string list_text(const Shape& shape) { return py::str(py::cast(shape)).cast<std::string>(); }

// Aligns both shapes at their last dimension; a missing leading dimension
// broadcasts like a 1.
Shape broadcast(const Shape& x, const Shape& y) {
  const size_t rank = std::max(x.size(), y.size());
  Shape result(rank);
  for (size_t i = 0; i < rank; ++i) {
    const auto dim = [rank, i](const Shape& s) -> std::optional<int64_t> {
      const size_t pad = rank - s.size();
      return i < pad ? std::nullopt : std::optional<int64_t>(s[i - pad]);
    };
    const auto a = dim(x), b = dim(y);
    if (!a || *a == 1) {
      result[i] = b ? *b : 1;
    } else if (!b || *b == 1 || *a == *b) {
      result[i] = *a;
    } else {
      if (assertions_enabled()) {
        raise_assertion_error("Binary operands could not be broadcast together with shapes " + list_text(x) + ", " +
                              list_text(y));
      }
      result[i] = std::max(*a, *b);
    }
  }
  return result;
}

Shape define_elementwise_binary_output_shape(const py::object& x, const py::object& y) {
  const Shape x_shape = shape_of(x, "x");  // x is read first, and named first when both are wrong
  return broadcast(x_shape, shape_of(y, "y"));
}

// Looked up at each call so a replacement in the module is honoured.
py::object calc_binary_output(const py::object& node_x, const py::object& node_y) {
  return import("zorvane_kfm.shape_rules").attr("define_elementwise_binary_output_shape")(node_x, node_y);
}

Shape fully_connected_shape(const py::object& node_input, const py::object& node_weights) {
  const Shape input = shape_of(node_input, "node_input"), weights = shape_of(node_weights, "node_weights");
  Shape result(input.begin(), input.empty() ? input.end() : input.end() - 1);
  if (!weights.empty()) result.insert(result.end(), weights.begin() + 1, weights.end());
  return result;
}

Shape split_shape(const py::object& begin_list, const py::object& end_list, int64_t split_axis) {
  const Shape begin = integers(begin_list, "begin"), end = integers(end_list, "end");
  Shape result = end;
  if (split_axis >= 0 && static_cast<size_t>(split_axis) < end.size()) {
    if (static_cast<size_t>(split_axis) >= begin.size()) raise_index_error("list index out of range");
    result[split_axis] = end[split_axis] - begin[split_axis];
  }
  return result;
}

size_t list_index(int64_t index, size_t size) {
  const int64_t position = index < 0 ? index + static_cast<int64_t>(size) : index;
  if (position < 0 || position >= static_cast<int64_t>(size)) raise_index_error("list index out of range");
  return static_cast<size_t>(position);
}

Shape concat_shape(const py::list& nodes, int64_t axis) {
  if (nodes.empty()) raise_index_error("list index out of range");
  Shape result = shape_of(nodes[0], "nodes[0]");
  for (size_t i = 1; i < nodes.size(); ++i) {
    const Shape other = shape_of(nodes[i], "nodes[" + std::to_string(i) + "]");
    result[list_index(axis, result.size())] += other[list_index(axis, other.size())];
  }
  return result;
}

// Entry i of begin and end bounds the dimension that axes[i] names; a
// non-positive extent leaves that dimension whole.
Shape slice_shape(const py::object& input_list, const py::object& axes_list, const py::object& begin_list,
                  const py::object& end_list) {
  Shape result = integers(input_list, "input_shape");
  const Shape axes = integers(axes_list, "axes"), begin = integers(begin_list, "begin"), end = integers(end_list, "end");
  for (size_t i = 0; i < axes.size(); ++i) {
    if (i >= begin.size() || i >= end.size()) raise_index_error("list index out of range");
    const int64_t size = end[i] - begin[i];
    if (size > 0) result[list_index(axes[i], result.size())] = size;
  }
  return result;
}

}  // namespace
}  // namespace zk

PYBIND11_MODULE(shape_rules, m) {
  using namespace zk;
  py::options options;
  options.disable_function_signatures();
  m.def("calc_binary_output", &calc_binary_output, py::arg("node_x"), py::arg("node_y"));
  m.def("define_elementwise_binary_output_shape", &define_elementwise_binary_output_shape, py::arg("x"),
        py::arg("y"),
        "Get output shape of binary op\n\n:param x: First input node\n:param y: Second input node\n"
        ":return: Shape as list");
  m.def("fully_connected_shape", &fully_connected_shape, py::arg("node_input"), py::arg("node_weights"));
  m.def("split_shape", &split_shape, py::arg("begin"), py::arg("end"), py::arg("split_axis"));
  m.def("concat_shape", &concat_shape, py::arg("nodes"), py::arg("axis"));
  m.def("slice_shape", &slice_shape, py::arg("input_shape"), py::arg("axes"), py::arg("begin"), py::arg("end"));
}
