// Steps the tensor-shaping handlers share: their operands and the "slice" and
// "reshape" nodes they lower to; the shape arithmetic is the shared importing one.
#pragma once

#include <string>
#include <vector>

#include "core/record.h"
#include "importing/known_values.h"
#include "importing/operand.h"
#include "importing/shape_math.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader::shaping {

using zk::Operand;
Operand operand(const Frame& frame, size_t position);

// True when the model stores the operator's input at `position` without
// dimensions: a scalar, which the reader holds as [1] where it is a constant or
// computed from one.
bool stored_scalar(const Frame& frame, size_t position);
// The input's shape as the model states it: [] for a stored scalar of one entry.
Shape model_shape(const Frame& frame, size_t position, const Operand& input);

using importing::all_axes;
using importing::checked_add;
using importing::checked_multiply;
using importing::cut_part;
using importing::first_entry;
using importing::joined_shape;
using importing::normalized_axis;
using importing::Part;
using importing::part_of;
using importing::shape_text;
using importing::volume;

// The records of the nodes these handlers lower to, keys in their fixed order.
py::dict slice_record(const std::string& input, const Shape& begin, const Shape& end, const Shape* strides,
                      const py::object& datatype, const Shape& output_shape);
py::dict reshape_record(const std::string& input, const py::object& datatype, bool layout_free,
                        const Shape& output_shape);
py::dict transpose_record(const std::string& input, const Shape& axes, const py::object& datatype,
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

}  // namespace zk::tflite_reader::shaping
