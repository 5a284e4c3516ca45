// Slice (begin and size) and StridedSlice (begin, end, strides of 1, begin and
// end masks, and a shrink mask that drops axes through a reshape). The bounds
// are constants read at import time and written as indices into each axis.
#include "core/array.h"
#include "core/errors.h"
#include "importing/slice_bounds.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// The bounds at input `position` as 32-bit integers. A float that no int32
// holds (NaN, infinite, out of range) is refused: its cast is undefined.
Shape bound_values(const OpFrame& frame, size_t position) {
  const py::array values = as_array(frame.known_producer(position, "bounds").record["np_tensor"]);
  if (values.dtype().kind() == 'f') {
    const auto all = [](const py::object& test) { return truthy(np_call("all", test)); };
    const bool fits = all(np_call("isfinite", values)) &&
                      all(np_call("less", np_call("absolute", values), 2147483648.0));
    if (!fits) {
      raise_value_error(frame.op_type() + " " + frame.name() + ": its bound " + frame.input_name(position) +
                        " holds a value that no 32-bit integer holds");
    }
  }
  return np_call("ravel", as_array(values, "int32")).attr("tolist")().cast<Shape>();
}

Shape leading_axes(size_t count) {
  Shape axes;
  for (size_t axis = 0; axis < count; ++axis) axes.push_back(static_cast<int64_t>(axis));
  return axes;
}

void check_axes(const OpFrame& frame, const Shape& axes, const Shape& in, const std::string& input) {
  if (axes.size() > in.size()) {
    frame.shape_failure(frame.name(), {input}, "it slices " + std::to_string(axes.size()) + " axes of " +
                                                   with_shape(input, in));
  }
}

void add_slice(const OpFrame& frame, const std::string& name, const std::string& input, const Shape& axes,
               const Shape& begin, const Shape& end, const Shape& shape) {
  frame.add(name,
            py::dict("op"_a = "slice", "input"_a = input, "axes"_a = axes, "begin"_a = begin, "end"_a = end,
                     "output_shape"_a = shape),
            {input});
}

// The slice's bounds per axis as indices into it, and the extents they take.
struct Bounds {
  Shape begin, end, shape;

  void take(const SliceRange& range) {
    begin.push_back(range.begin);
    end.push_back(range.end);
    shape.push_back(range.extent);
  }
};

bool bit(int64_t mask, size_t axis) { return axis < 63 && (mask & (int64_t{1} << axis)) != 0; }

void import_Slice(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const Shape begin = bound_values(frame, 1);
  const Shape size = bound_values(frame, 2);
  if (size.size() < begin.size()) raise_value_error("Slice " + frame.name() + " gives fewer sizes than begins");
  const Shape in = producer.output_shape();
  const Shape axes = leading_axes(begin.size());
  check_axes(frame, axes, in, input);
  Bounds bounds;
  for (size_t k = 0; k < begin.size(); ++k) {
    // A size of -1 takes the rest of the axis.
    bounds.take(resolve_slice_range(in[k], begin[k], begin[k] + size[k], 1, false, size[k] == -1, false, frame.name()));
  }
  add_slice(frame, frame.name(), input, axes, bounds.begin, bounds.end, bounds.shape);
}

// Ellipsis and new-axis masks change which axes the bounds apply to.
void refuse_axis_masks(const OpFrame& frame) {
  for (const char* mask : {"ellipsis_mask", "new_axis_mask"}) {
    if (frame.integer(mask) != 0) {
      raise_value_error("StridedSlice " + frame.name() + ": " + mask + " " + std::to_string(frame.integer(mask)) +
                        " is not supported");
    }
  }
}

void import_StridedSlice(const OpFrame& frame) {
  const std::string name = frame.name();
  const auto [input, producer] = frame.producer(0);
  Names bound_names;
  std::vector<Shape> bound_lists;
  for (size_t position = 1; position <= 3; ++position) {
    bound_lists.push_back(bound_values(frame, position));
    bound_names.push_back(frame.input_name(position));
  }
  for (const std::string& bound : bound_names) frame.drop_value_node(bound);
  const Shape& begin = bound_lists[0];
  const Shape& end = bound_lists[1];
  for (int64_t stride : bound_lists[2]) {
    if (stride != 1) raise_assertion_error("Slice operation uses a stride that is not one, currently unsupported.");
  }
  refuse_axis_masks(frame);
  if (end.size() < begin.size()) raise_value_error("StridedSlice " + name + " gives fewer ends than begins");
  const Shape in = producer.output_shape();
  const Shape axes = leading_axes(begin.size());
  check_axes(frame, axes, in, input);
  const int64_t begin_mask = frame.integer("begin_mask"), end_mask = frame.integer("end_mask");
  const int64_t shrink_mask = frame.integer("shrink_axis_mask");
  Bounds bounds;
  for (size_t k = 0; k < begin.size(); ++k) {
    // An end of 0 stands for the end of the axis.
    bounds.take(resolve_slice_range(in[k], begin[k], end[k], 1, bit(begin_mask, k), bit(end_mask, k) || end[k] == 0,
                                    bit(shrink_mask, k), name));
  }
  if (shrink_mask == 0) {
    add_slice(frame, name, input, axes, bounds.begin, bounds.end, bounds.shape);
    return;
  }
  const std::string slice = name + "_slice";
  add_slice(frame, slice, input, axes, bounds.begin, bounds.end, bounds.shape);
  Shape squeezed;
  for (size_t k = 0; k < bounds.shape.size(); ++k) {
    if (!bit(shrink_mask, k)) squeezed.push_back(bounds.shape[k]);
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
