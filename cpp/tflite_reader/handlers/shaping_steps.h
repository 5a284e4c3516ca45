// Steps the tensor-shaping handlers share: their operands, axes, the "slice" and
// "reshape" nodes they lower to, and the shape arithmetic they check.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"
#include "importing/operand.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader::shaping {

using zk::Operand;
Operand operand(const Frame& frame, size_t position);

// Entry 0 of an array flattened (IndexError when it has none).
py::object first_entry(const py::handle& array);

// A negative axis counts from the end; IndexError outside [-rank, rank).
int64_t normalized_axis(int64_t axis, size_t rank);
// [0, 1, ..., rank - 1].
Shape all_axes(size_t rank);
// The product of the entries that `counted` accepts; ValueError on overflow.
template <class Pred>
int64_t volume(const Shape& shape, Pred counted);
int64_t checked_multiply(int64_t a, int64_t b);
// a + b; ValueError on overflow.
int64_t checked_add(int64_t a, int64_t b);
// "[1, 2, 3]", for messages.
std::string shape_text(const Shape& shape);

// The shape of inputs joined along `axis`: every other dimension must agree
// (an open dimension, -1, agrees with any); ValueError naming `node` otherwise.
Shape joined_shape(const std::vector<Shape>& shapes, int64_t axis, const std::string& node);

// The records of the nodes these handlers lower to, keys in their fixed order.
py::dict slice_record(const std::string& input, const Shape& begin, const Shape& end, const Shape* strides,
                      const py::object& datatype, const Shape& output_shape);
py::dict reshape_record(const std::string& input, const py::object& datatype, bool layout_free,
                        const Shape& output_shape);

// A node of the handler's own lowering under `name` (no tensor_map entry): an edge
// from `input` and the quantization of the frame's output tensor.
Record add_inner_node(const Frame& frame, const std::string& name, const py::dict& record, const std::string& input);

// Folds a join when every input is known: their values (quantized ones as the reals
// they encode), each first given its entry of `shapes` when they are passed, concatenated along
// `axis`, with the activation applied, stored in the node's own element type. A join too
// large to compute is reported instead.
void fold_join(const Frame& frame, const Record& node, const std::vector<Record>& inputs, int64_t axis,
               const std::string& activation, const std::vector<Shape>* shapes = nullptr);

// One of the consecutive parts of `shape` along `axis`, from `start` to `stop`.
struct Part {
  Shape begin, end, shape;
};
Part part_of(const Shape& shape, int64_t axis, int64_t start, int64_t stop);
// The part's values: a copy of `array` cut to it.
py::object cut_part(const py::handle& array, const Part& part);

template <class Pred>
int64_t volume(const Shape& shape, Pred counted) {
  int64_t product = 1;
  for (const int64_t entry : shape) {
    if (counted(entry)) product = checked_multiply(product, entry);
  }
  return product;
}

}  // namespace zk::tflite_reader::shaping
