// Reshape, Flatten and Dropout take the recorded output shape; ExpandDims
// inserts a dimension; Squeeze removes dimensions of size 1.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;


// The target is written as both "shape" and "output_shape". maintain_format is passed through
// unchanged: ExpandDims sets it, and Reshape and Squeeze clear it.
void add_reshape(const OpFrame& frame, const std::string& input, const Shape& shape, bool maintain_format) {
  const py::object target = py::cast(shape);
  frame.add(frame.name(),
            py::dict("op"_a = "reshape", "input"_a = input, "shape"_a = target, "output_shape"_a = target,
                     "maintain_format"_a = maintain_format),
            {input});
}

// `message` is printed as it always was; the refusal says `reason`.
void reshape_failure(const OpFrame& frame, const std::string& message, const std::string& input,
                     const std::string& reason) {
  say(message);
  frame.shape_failure(frame.name(), {input}, reason);
}

// The target is the frame's recorded output shape; no shape attribute or shape input is read.
void import_Reshape(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const Shape target = frame.output_shape();
  // Only element counts are compared. [2, 3, 4] and [6, 4] both hold 24, so the reshape passes.
  if (importing::volume(producer.output_shape()) != importing::volume(target)) {
    reshape_failure(frame, "Invalid reshape, number of elements in reshape does not match original shape", input,
                    "its input " + with_shape(input, producer.output_shape()) +
                        " holds another number of values than its output shape " + importing::shape_text(target));
  }
  add_reshape(frame, input, target, false);
}

void import_ExpandDims(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  Shape shape = producer.output_shape();
  const int64_t rank = static_cast<int64_t>(shape.size());
  const py::object values = frame.known_producer(1, "axis").record["np_tensor"];
  const int64_t axis = integer_of(first_element(values));
  // The allowed range is -(rank + 1) through rank. For rank 3, that is -4 through 3.
  if (axis < -(rank + 1) || axis > rank) {
    reshape_failure(frame, "Invalid axis in Expand Dims", input,
                    "its axis " + std::to_string(axis) + " lies outside the shape of " + with_shape(input, shape) +
                        " with a dimension added");
  }
  // A negative axis counts from the end of the expanded shape. For rank 3, -1 inserts at position
  // 3 (appends), and -4 inserts at position 0.
  shape.insert(shape.begin() + (axis >= 0 ? axis : axis + rank + 1), 1);
  add_reshape(frame, input, shape, true);
}

void import_Squeeze(const OpFrame& frame) {
  const auto [input, producer] = frame.producer(0);
  const Shape in = producer.output_shape();
  const int64_t rank = static_cast<int64_t>(in.size());
  Shape listed = frame.ints("squeeze_dims");
  for (int64_t& axis : listed) {
    if (axis < 0) axis += rank;
  }
  Shape shape;
  for (int64_t position = 0; position < rank; ++position) {
    // An empty list squeezes every size-1 axis, so [1, 5, 1, 3] becomes [5, 3]. Listing {0} gives
    // [5, 1, 3] instead.
    const bool chosen = listed.empty() ? in[position] == 1
                                       : std::find(listed.begin(), listed.end(), position) != listed.end();
    if (!chosen) {
      shape.push_back(in[position]);
    } else if (in[position] != 1) {
      // A listed axis whose size is not 1 is an error rather than being kept.
      raise_assertion_error("Cannot select an axis to squeeze which has size not equal to one");
    }
  }
  add_reshape(frame, input, shape, false);
}

}  // namespace

void bind_reshaping_handlers(ImporterClass& cls) {
  // Flatten and Dropout share the Reshape handler, so each becomes a reshape to its recorded
  // output shape.
  bind_handlers(cls, {{"import_Reshape", &import_Reshape},
                      {"import_Flatten", &import_Reshape},
                      {"import_Dropout", &import_Reshape},
                      {"import_ExpandDims", &import_ExpandDims},
                      {"import_Squeeze", &import_Squeeze}});
}

}  // namespace zk::mmdnn_reader
