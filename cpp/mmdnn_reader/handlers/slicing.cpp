// Slice (begin and size) and StridedSlice (begin, end, strides of 1, and a
// shrink mask that drops axes through a reshape). The bounds are constants
// read at import time.
#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

Shape bound_values(const Record& record) {
  return np_call("ravel", as_array(record["np_tensor"], "int32")).attr("tolist")().cast<Shape>();
}

Shape leading_axes(size_t count) {
  Shape axes;
  for (size_t axis = 0; axis < count; ++axis) axes.push_back(static_cast<int64_t>(axis));
  return axes;
}

void check_axes(const OpFrame& frame, const Shape& axes, const Shape& in, const std::string& input) {
  if (axes.size() > in.size()) frame.shape_failure(frame.name(), {input});
}

void add_slice(const OpFrame& frame, const std::string& name, const std::string& input, const Shape& axes,
               const Shape& begin, const Shape& end, const Shape& shape) {
  frame.add(name,
            py::dict("op"_a = "slice", "input"_a = input, "axes"_a = axes, "begin"_a = begin, "end"_a = end,
                     "output_shape"_a = shape),
            {input});
}

void import_Slice(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const Shape begin = bound_values(frame.input_record(1));
  const Shape size = bound_values(frame.input_record(2));
  if (size.size() < begin.size()) raise_value_error("Slice " + frame.name() + " gives fewer sizes than begins");
  const Shape in = producer.output_shape();
  const Shape axes = leading_axes(begin.size());
  check_axes(frame, axes, in, input);
  Shape end, shape;
  for (size_t k = 0; k < begin.size(); ++k) {
    end.push_back(size[k] == -1 ? 0 : begin[k] + size[k]);
    shape.push_back(size[k] == -1 ? in[k] - begin[k] : size[k]);
  }
  add_slice(frame, frame.name(), input, axes, begin, end, shape);
}

void import_StridedSlice(const OpFrame& frame) {
  const std::string name = frame.name();
  const auto [input, producer] = frame.producer(0);
  Names bound_names;
  std::vector<Shape> bounds;
  for (size_t position = 1; position <= 3; ++position) {
    bounds.push_back(bound_values(frame.input_record(position)));
    bound_names.push_back(frame.input_name(position));
  }
  for (const std::string& bound : bound_names) frame.drop_value_node(bound);
  const Shape& begin = bounds[0];
  const Shape& end = bounds[1];
  for (int64_t stride : bounds[2]) {
    if (stride != 1) raise_assertion_error("Slice operation uses a stride that is not one, currently unsupported.");
  }
  if (end.size() < begin.size()) raise_value_error("StridedSlice " + name + " gives fewer ends than begins");
  const Shape in = producer.output_shape();
  const Shape axes = leading_axes(begin.size());
  check_axes(frame, axes, in, input);
  Shape shape;
  for (size_t k = 0; k < begin.size(); ++k) {
    const int64_t d = in[k];
    const int64_t stop = end[k] == 0 ? d : end[k] > 0 ? end[k] : d + end[k];
    shape.push_back(stop - (begin[k] >= 0 ? begin[k] : d + begin[k]));
  }
  const int64_t mask = frame.integer("shrink_axis_mask");
  if (mask == 0) {
    add_slice(frame, name, input, axes, begin, Shape(end.begin(), end.begin() + begin.size()), shape);
    return;
  }
  const std::string slice = name + "_slice";
  add_slice(frame, slice, input, axes, begin, Shape(end.begin(), end.begin() + begin.size()), shape);
  Shape squeezed;
  for (size_t k = 0; k < shape.size(); ++k) {
    if (k >= 63 || (mask & (int64_t{1} << k)) == 0) squeezed.push_back(shape[k]);
  }
  if (squeezed.empty()) squeezed = {1};
  const py::object target = py::cast(squeezed);
  frame.add(name,
            py::dict("op"_a = "reshape", "input"_a = slice, "shape"_a = target, "output_shape"_a = target,
                     "maintain_format"_a = false),
            {slice});
}

}  // namespace

void bind_slicing_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Slice", &import_Slice}, {"import_StridedSlice", &import_StridedSlice}});
}

}  // namespace zk::mmdnn_reader
