// PAD and PADV2: one "pad" node with the amounts before (head) and after (tail)
// every dimension and the fill value. Pads are not folded.
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/padding.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

// `fill` is the value PADV2 stores; PAD fills with zero, which a quantized
// output stores as its zero point.
void import_pad_with(const Frame& frame, const std::optional<py::object>& fill) {
  const Operand input = shaping::operand(frame, 0);
  const Record paddings = frame.known_input(1, "paddings");
  const Shape amounts = known_ints(paddings);
  const py::object value = fill ? *fill : py::object(py::int_(0));
  const size_t rank = input.shape.size();
  const Shape layout = array_shape(paddings["np_tensor"]);
  if (layout != Shape{static_cast<int64_t>(rank), 2}) {
    raise_value_error("Paddings of node " + frame.name() + " have the shape " + shaping::shape_text(layout) +
                      ", not two entries per dimension of " + shaping::shape_text(input.shape) + ".");
  }
  Shape head, tail, shape;
  for (size_t i = 0; i < rank; ++i) {
    head.push_back(amounts[2 * i]);
    tail.push_back(amounts[2 * i + 1]);
    if (head[i] < 0 || tail[i] < 0) raise_value_error("Paddings of node " + frame.name() + " are negative.");
    shape.push_back(shaping::checked_add(shaping::checked_add(head[i], input.shape[i]), tail[i]));
  }

  py::dict record = importing::pad_record(input.name, head, tail, value, frame.datatype());
  record["output_shape"] = shape;
  const Record node = frame.emit(record, {input.name});
  if (!fill && is_quantized(node)) {
    node.set("value", shaping::first_entry(node["zero_point"], "The zero point of " + frame.layer()).cast<int64_t>());
  }
  frame.report_known(input.node);
}

void import_pad(const Frame& frame) { import_pad_with(frame, std::nullopt); }

void import_padv2(const Frame& frame) {
  const Record fill = frame.known_input(2, "fill value");
  import_pad_with(frame, shaping::first_entry(fill["np_tensor"], "The fill value " + frame.input_name(2) + " of " +
                                                                     frame.layer()));
}

}  // namespace

void bind_padding_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_PAD", import_pad);
  def_frame_handler(cls, names, "import_PADV2", import_padv2);
}

}  // namespace zk::tflite_reader
