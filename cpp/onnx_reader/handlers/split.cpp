// Split becomes one "slice" node per output, each cutting its own run of the
// split axis out of the same input.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/handlers/tensor_steps.h"

namespace zk::onnx_reader {
namespace {

// The "split" attribute, else the sizes input, else equal runs; a dimension that
// does not divide evenly leaves the last run shorter. An open dimension (-1)
// needs the sizes given.
Shape split_sizes(const NodeFrame& frame, int64_t size) {
  Shape sizes = frame.ints_attribute("split").value_or(Shape{});
  if (sizes.empty() && frame.optional_input(1)) sizes = importing::known_ints(frame.known_operand(1, "split sizes").node);
  const auto outputs = static_cast<int64_t>(frame.output_count());
  if (sizes.empty() && size >= 0 && outputs > 0) {
    const int64_t run = size / outputs + (size % outputs != 0 ? 1 : 0);
    for (int64_t i = 0; i < outputs; ++i) sizes.push_back(std::clamp(size - i * run, int64_t{0}, run));
  }
  bool fits = static_cast<int64_t>(sizes.size()) >= outputs;
  int64_t total = 0;
  for (int64_t i = 0; fits && i < outputs; ++i) {
    total = importing::checked_add(total, sizes[static_cast<size_t>(i)]);
    fits = sizes[static_cast<size_t>(i)] >= 0 && (size < 0 || total <= size);
  }
  if (!fits) {
    raise_value_error("Split " + frame.label() + " cannot cut a dimension of " + std::to_string(size) + " into " +
                      std::to_string(outputs) + " runs of " + importing::shape_text(sizes));
  }
  return sizes;
}

void import_split(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Shape input_shape = NodeFrame::full_shape(input);
  const int64_t axis = importing::normalized_axis(frame.int_attribute("axis", 0), input_shape.size());
  const Shape sizes = split_sizes(frame, input_shape[static_cast<size_t>(axis)]);
  int64_t start = 0;
  for (size_t i = 0; i < frame.output_count(); ++i) {
    const importing::Part part = importing::part_of(input_shape, axis, start, importing::checked_add(start, sizes[i]));
    start += sizes[i];
    py::dict record;
    record["op"] = "slice";
    record["input"] = input.name;
    record["axes"] = importing::all_axes(input_shape.size());
    record["begin"] = part.begin;
    record["end"] = part.end;
    record["datatype"] = input.node["datatype"];
    record["format"] = input.node["format"];
    carry_quantization(input, record);
    cut_quantization(input, record);
    const Record node = add_slice(frame, frame.output(i), record, input, part.shape);
    if (input.known()) store_value(node, importing::cut_part(full_value(input), part));
  }
}

}  // namespace

void bind_split_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"Split", &import_split}});
}

}  // namespace zk::onnx_reader
