#include "tflite_reader/handlers/shaping_steps.h"

#include <algorithm>

#include "core/array.h"
#include "core/array_cut.h"
#include "core/errors.h"
#include "importing/folding.h"

namespace zk::tflite_reader::shaping {

Operand operand(const Frame& frame, size_t position) {
  return operand_of(frame.graph().object(), frame.input_name(position));
}

py::object first_entry(const py::handle& array) { return reshape(array, {-1})[py::int_(0)]; }

int64_t normalized_axis(int64_t axis, size_t rank) {
  const auto extent = static_cast<int64_t>(rank);
  if (axis < -extent || axis >= extent) {
    raise_index_error("axis " + std::to_string(axis) + " is out of range for rank " + std::to_string(rank));
  }
  return axis < 0 ? axis + extent : axis;
}

Shape all_axes(size_t rank) {
  Shape axes(rank);
  for (size_t i = 0; i < rank; ++i) axes[i] = static_cast<int64_t>(i);
  return axes;
}

int64_t checked_multiply(int64_t a, int64_t b) {
  int64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) raise_value_error("Shape volume overflows");
  return product;
}

int64_t checked_add(int64_t a, int64_t b) {
  int64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) raise_value_error("Shape arithmetic overflows");
  return sum;
}

std::string shape_text(const Shape& shape) { return py::str(py::cast(shape)).cast<std::string>(); }

Shape joined_shape(const std::vector<Shape>& shapes, int64_t axis, const std::string& node) {
  Shape joined = shapes.front();
  for (size_t k = 1; k < shapes.size(); ++k) {
    const Shape& other = shapes[k];
    bool fits = other.size() == joined.size();
    for (size_t i = 0; fits && i < other.size(); ++i) {
      const bool open = other[i] < 0 || joined[i] < 0;
      if (static_cast<int64_t>(i) == axis) {
        joined[i] = open ? -1 : joined[i] + other[i];
      } else {
        fits = open || other[i] == joined[i];
      }
    }
    if (!fits) {
      raise_value_error("Cannot join shapes " + shape_text(shapes.front()) + " and " + shape_text(other) +
                        " along axis " + std::to_string(axis) + " in node " + node + ".");
    }
  }
  return joined;
}

py::dict slice_record(const std::string& input, const Shape& begin, const Shape& end, const Shape* strides,
                      const py::object& datatype, const Shape& output_shape) {
  py::dict record;
  record["op"] = "slice";
  record["input"] = input;
  record["axes"] = all_axes(begin.size());
  record["begin"] = begin;
  record["end"] = end;
  if (strides != nullptr) record["strides"] = *strides;
  record["datatype"] = datatype;
  record["output_shape"] = output_shape;
  return record;
}

py::dict reshape_record(const std::string& input, const py::object& datatype, bool layout_free,
                        const Shape& output_shape) {
  py::dict record;
  record["op"] = "reshape";
  record["input"] = input;
  record["datatype"] = datatype;
  if (layout_free) record["format"] = "none";
  record["output_shape"] = output_shape;
  return record;
}

Record add_inner_node(const Frame& frame, const std::string& name, const py::dict& record, const std::string& input) {
  const Graph graph = frame.graph();
  const Record node = graph.add_node(name, record);
  graph.add_edge(input, name);
  frame.importer().copy_quantization(node, frame.output_index());
  return node;
}

void fold_join(const Frame& frame, const Record& node, const std::vector<Record>& inputs, int64_t axis,
               const std::string& activation, const std::vector<Shape>* shapes) {
  if (!std::all_of(inputs.begin(), inputs.end(), is_known)) return;
  // One known input listed many times can join into a very large value.
  if (!small_enough_to_fold(node.output_shape())) {
    frame.importer().say_not_implemented(frame.op());
    return;
  }
  py::list values;
  for (size_t i = 0; i < inputs.size(); ++i) {
    py::object value = real_value(inputs[i]);
    values.append(shapes != nullptr ? reshape(value, (*shapes)[i]) : value);
  }
  store_folded(node, np_call("concatenate", values, axis), activation);
}

Part part_of(const Shape& shape, int64_t axis, int64_t start, int64_t stop) {
  Part part{Shape(shape.size(), 0), shape, shape};
  const auto at = static_cast<size_t>(axis);
  part.begin[at] = start;
  part.end[at] = stop;
  part.shape[at] = stop - start;
  return part;
}

py::object cut_part(const py::handle& array, const Part& part) {
  return cut(array, part.begin, part.end, Shape(part.begin.size(), 1));
}

}  // namespace zk::tflite_reader::shaping
