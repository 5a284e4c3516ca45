// Pad nodes, for readers that fold pads into convolutions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "core/graph.h"
#include "core/record.h"

namespace zk::importing {

// The "pad" record: op, input, head, tail, fill value and datatype.
py::dict pad_record(const std::string& input, const Shape& head, const Shape& tail, const py::handle& value,
                    const py::handle& datatype);

// The pad fills with zero: the zero point of a quantized pad, 0 for any other.
bool pads_with_zero(const Record& pad);

// The convolution's head and tail once it takes over a pad's head and tail,
// or nothing when its own padding cannot.
using PaddingMerge = std::function<std::optional<std::pair<Shape, Shape>>(const Shape& pad_head,
                                                                          const Shape& pad_tail, const Record& conv)>;

// Every zero pad read only by one convolution's input, and not itself a model
// output, becomes part of that convolution's padding (as `merge` allows) and
// leaves the graph.
void fold_pads_into_convs(const Graph& nodes, const py::handle& output_names, const PaddingMerge& merge);

}  // namespace zk::importing
