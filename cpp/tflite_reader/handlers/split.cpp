// SPLIT and SPLIT_V: one "slice" node per output, cutting consecutive parts of
// the input along one axis; a known input is folded part by part.
#include <algorithm>

#include "core/errors.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

using shaping::Operand;

// One "slice" node per output tensor: part i runs from bounds[i] to bounds[i + 1].
void add_parts(const Frame& frame, const Operand& input, int64_t axis, const Shape& bounds) {
  for (size_t i = 0; i + 1 < bounds.size(); ++i) {
    const Frame output(frame.importer(), frame.op(), i);
    const shaping::Part part = shaping::part_of(input.shape, axis, bounds[i], bounds[i + 1]);
    const Record node = output.emit(
        shaping::slice_record(input.name, part.begin, part.end, nullptr, output.datatype(), part.shape), {input.name});
    if (input.known()) node.set("np_tensor", shaping::cut_part(input.value(), part));
  }
}

int64_t split_axis(const Frame& frame, size_t position, const Operand& input) {
  const int64_t axis = first_known_int(frame.known_input(position, "axis"),
                                       "The axis " + frame.input_name(position) + " of " + frame.layer());
  return shaping::normalized_axis(axis, input.shape.size());
}

size_t output_count(const Frame& frame) { return frame.importer().outputs_length(frame.op()); }

void import_split(const Frame& frame) {
  const Operand input = shaping::operand(frame, 1);
  const int64_t axis = split_axis(frame, 0, input);
  const auto count = static_cast<int64_t>(output_count(frame));
  const int64_t dim = input.shape[axis];
  if (dim < 0 || dim % count != 0) raise_value_error("Cannot split node into equal segments.");
  Shape bounds;
  for (int64_t i = 0; i <= count; ++i) bounds.push_back(i * (dim / count));
  add_parts(frame, input, axis, bounds);
}

// One size per output, at most one of them -1 (what the others leave), adding up
// to the dimension.
void import_split_v(const Frame& frame) {
  const Operand input = shaping::operand(frame, 0);
  const Shape sizes = known_ints(frame.known_input(1, "sizes"));
  const int64_t axis = split_axis(frame, 2, input);
  const int64_t dim = input.shape[axis];
  const auto inferred = std::count(sizes.begin(), sizes.end(), -1);
  int64_t listed = 0;
  for (const int64_t size : sizes) listed = shaping::checked_add(listed, std::max<int64_t>(size, 0));
  const bool fills = dim >= 0 ? (inferred == 1 ? listed <= dim : listed == dim) : inferred == 0;
  const bool fits = sizes.size() == output_count(frame) && inferred <= 1 && fills &&
                    std::all_of(sizes.begin(), sizes.end(), [](int64_t size) { return size >= -1; });
  if (!fits) {
    raise_value_error("Cannot split dimension " + std::to_string(dim) + " of node " + input.name + " into sizes " +
                      shaping::shape_text(sizes) + ".");
  }
  Shape bounds{0};
  for (const int64_t size : sizes) bounds.push_back(bounds.back() + (size == -1 ? dim - listed : size));
  add_parts(frame, input, axis, bounds);
}

}  // namespace

void bind_split_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_SPLIT", import_split);
  def_frame_handler(cls, names, "import_SPLIT_V", import_split_v);
}

}  // namespace zk::tflite_reader
