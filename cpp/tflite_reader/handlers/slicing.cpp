// STRIDED_SLICE and SLICE: a "slice" node with resolved bounds; a strided slice
// that drops or adds dimensions is followed by a "reshape" node to its output
// shape. A known input is folded.
#include <algorithm>

#include "core/array.h"
#include "core/array_cut.h"
#include "core/errors.h"
#include "importing/slice_bounds.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

constexpr const char* slice_suffix = "_zq_slice";

// A strided slice over every input dimension, and the output shape it makes once
// shrunk dimensions are dropped and new ones added.
struct DenseSlice {
  std::vector<SliceRange> ranges;
  Shape output_shape;
};

bool bit(int32_t mask, size_t i) { return i < 32 && ((static_cast<uint32_t>(mask) >> i) & 1U) != 0; }

// With `offset`, end counts entries from begin. The interpreter computes such a
// range as asked only forwards and inside the dimension: elsewhere its kernels
// disagree or read outside the input, so only that range is taken. The end is
// returned.
int64_t end_from_offset(const Frame& frame, int64_t dim, int64_t begin, int64_t size, int64_t stride,
                        bool begin_masked) {
  const int64_t first = begin_masked ? 0 : (begin < 0 && dim >= 0 ? begin + dim : begin);
  if (stride > 0 && size > 0 && first >= 0) {
    const int64_t end = shaping::checked_add(first, size);
    if (dim < 0 || end <= dim) return end;
  }
  raise_value_error("Strided slice " + frame.name() + " takes " + std::to_string(size) + " entries from index " +
                    std::to_string(begin) + " with stride " + std::to_string(stride) + " of a dimension of " +
                    (dim < 0 ? std::string("open size") : std::to_string(dim)) +
                    " (end as an offset of begin): only a forward range inside the dimension converts.");
}

DenseSlice dense_slice(const Frame& frame, const Shape& input, const Shape& begin, const Shape& end,
                       const Shape& strides) {
  const auto& options = frame.options<tflite::StridedSliceOptions>();
  const size_t listed = begin.size();
  if (end.size() != listed || strides.size() != listed) {
    raise_value_error("Strided slice " + frame.name() + " has begin, end and strides of different lengths.");
  }
  size_t ellipsis = listed;  // none listed: the dimensions after the list stay whole
  size_t new_axes_after = 0;
  for (size_t i = 0; i < listed; ++i) {
    if (!bit(options.ellipsis_mask(), i)) continue;
    if (ellipsis != listed) raise_value_error("Strided slice " + frame.name() + " has more than one ellipsis.");
    ellipsis = i;
  }
  for (size_t i = ellipsis + 1; i < listed; ++i) new_axes_after += bit(options.new_axis_mask(), i) ? 1 : 0;

  DenseSlice dense;
  size_t dim = 0;
  // Dimensions that an ellipsis, or the end of the list, leaves whole.
  auto take_whole = [&](int64_t until) {
    for (; static_cast<int64_t>(dim) < std::min<int64_t>(until, input.size()); ++dim) {
      dense.ranges.push_back(resolve_slice_range(input[dim], 0, 0, 1, true, true, false, frame.name()));
      dense.output_shape.push_back(dense.ranges.back().extent);
    }
  };
  for (size_t i = 0; i < listed; ++i) {
    if (i == ellipsis) {
      take_whole(static_cast<int64_t>(input.size() + new_axes_after + i + 1) - static_cast<int64_t>(listed));
    } else if (bit(options.new_axis_mask(), i)) {
      dense.output_shape.push_back(1);
    } else {
      if (dim >= input.size()) {
        raise_value_error("Strided slice " + frame.name() + " lists more dimensions than its input has.");
      }
      const bool shrink = bit(options.shrink_axis_mask(), i);
      const bool offset = options.offset() && !shrink;
      if (offset && bit(options.end_mask(), i)) {
        raise_value_error("Strided slice " + frame.name() + " masks the end of its dimension " + std::to_string(dim) +
                          " while its end is an offset of begin: the interpreter's kernels disagree on that mask, so it "
                          "is not converted.");
      }
      const int64_t stop =
          offset ? end_from_offset(frame, input[dim], begin[i], end[i], strides[i], bit(options.begin_mask(), i))
                 : end[i];
      dense.ranges.push_back(resolve_slice_range(input[dim], begin[i], stop, strides[i],
                                                 bit(options.begin_mask(), i), bit(options.end_mask(), i), shrink,
                                                 frame.name()));
      if (!shrink) dense.output_shape.push_back(dense.ranges.back().extent);
      ++dim;
    }
  }
  take_whole(static_cast<int64_t>(input.size()));
  return dense;
}

void import_strided_slice(const Frame& frame) {
  const Operand input = shaping::operand(frame, 0);
  const Shape strides = known_ints(frame.known_input(3, "strides"));
  const Shape begin = known_ints(frame.known_input(1, "begin"));
  const Shape end = known_ints(frame.known_input(2, "end"));
  const DenseSlice dense = dense_slice(frame, input.shape, begin, end, strides);

  Shape starts, stops, steps, extents;
  for (const SliceRange& range : dense.ranges) {
    starts.push_back(range.begin);
    stops.push_back(range.end);
    steps.push_back(range.stride);
    extents.push_back(range.extent);
  }
  const py::object datatype = frame.datatype();
  const py::dict slice = shaping::slice_record(input.name, starts, stops, &steps, datatype, extents);
  Record node;
  if (extents == dense.output_shape) {
    node = frame.emit(slice, {input.name});
  } else {
    const std::string slice_name = frame.name() + slice_suffix;
    shaping::add_inner_node(frame, slice_name, slice, input.name);
    node = frame.emit(shaping::reshape_record(slice_name, datatype, true, dense.output_shape), {slice_name});
  }
  if (input.known()) node.set("np_tensor", reshape(cut(input.value(), starts, stops, steps), dense.output_shape));
}

// Begin and size per dimension; a negative begin counts from the end and a
// negative size reaches the end. The cut must lie inside the input.
void import_slice(const Frame& frame) {
  const Operand input = shaping::operand(frame, 0);
  const Shape begin_values = known_ints(frame.known_input(1, "begin"));
  const Shape sizes = known_ints(frame.known_input(2, "sizes"));
  const size_t rank = input.shape.size();
  if (begin_values.size() != rank || sizes.size() != rank) {
    raise_value_error("Slice " + frame.name() + " needs one begin and one size per dimension of " +
                      shaping::shape_text(input.shape) + ".");
  }
  Shape begin, end, extents;
  for (size_t i = 0; i < rank; ++i) {
    const int64_t dim = input.shape[i];
    const int64_t start = begin_values[i] < 0 && dim >= 0 ? begin_values[i] + dim : begin_values[i];
    const int64_t stop = sizes[i] < 0 ? dim : shaping::checked_add(start, sizes[i]);
    if (dim >= 0 && (start < 0 || stop > dim || stop < start)) {
      raise_value_error("Slice " + frame.name() + " reaches outside its input " + shaping::shape_text(input.shape) +
                        ".");
    }
    begin.push_back(start);
    end.push_back(stop);
    extents.push_back(dim < 0 && sizes[i] < 0 ? -1 : stop - start);
  }
  const Record node = frame.emit(
      shaping::slice_record(input.name, begin, end, nullptr, frame.datatype(), extents), {input.name});
  if (input.known()) node.set("np_tensor", cut(input.value(), begin, end, Shape(rank, 1)));
}

}  // namespace

void bind_slicing_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_STRIDED_SLICE", import_strided_slice);
  def_frame_handler(cls, names, "import_SLICE", import_slice);
}

}  // namespace zk::tflite_reader
