/*
 * Reads the window attributes of a Conv or Pool node and refuses, with a ValueError naming the
 * node, a list of the wrong length, a height or width step below 1, or a stated output the window
 * cannot give. Handlers read the lists through window_list or window_steps, cut them with spatial,
 * leading and trailing, and hand the resulting geometry to require_stated_output.
 */
#include "mmdnn_reader/handlers/window_attributes.h"

#include <algorithm>

#include "core/errors.h"
#include "importing/shape_math.h"
#include "importing/window.h"

namespace zk::mmdnn_reader {
namespace {

// "8 or none", "4".
std::string counts_text(std::initializer_list<size_t> counts) {
  std::string text;
  for (const size_t count : counts) {
    if (count == 0) continue;
    // Zero counts are skipped here and said once at the end, so {4, 0, 8} reads "4 or 8 or none".
    text += (text.empty() ? "" : " or ") + std::to_string(count);
  }
  const bool optional = std::find(counts.begin(), counts.end(), 0) != counts.end();
  return optional ? text + " or none" : text;
}

std::string node_text(const OpFrame& frame) { return frame.op_type() + " " + frame.name(); }

}  // namespace

Shape window_list(const OpFrame& frame, const char* key, std::initializer_list<size_t> counts) {
  const Shape values = frame.ints(key);
  // A zero in counts admits an empty list.
  if (std::find(counts.begin(), counts.end(), values.size()) != counts.end()) return values;
  raise_value_error(node_text(frame) + ": its attribute " + key + " " + importing::shape_text(values) + " has " +
                    std::to_string(values.size()) + " entries, where a four-dimensional layer takes " +
                    counts_text(counts));
}

Shape window_steps(const OpFrame& frame, const char* key, std::initializer_list<size_t> counts) {
  const Shape values = window_list(frame, key, counts);
  // Batch and channel steps are not checked, and a list of under three entries has no height or
  // width to check.
  for (const int64_t step : spatial(values)) {
    if (step < 1) {
      raise_value_error(node_text(frame) + ": its attribute " + key + " " + importing::shape_text(values) +
                        " has a height or width entry below 1");
    }
  }
  return values;
}

Shape spatial(const Shape& values) {
  if (values.size() < 3) return {};
  return {values[1], values[2]};
}

Shape leading(const Shape& pads) { return Shape(pads.begin(), pads.begin() + std::min<size_t>(4, pads.size())); }

Shape trailing(const Shape& pads) { return Shape(pads.begin() + std::min<size_t>(4, pads.size()), pads.end()); }

void require_stated_output(const OpFrame& frame, const Record& producer, const WindowGeometry& window, bool rounds_up,
                           const char* attributes) {
  const Shape input = producer.has("output_shape") ? producer.output_shape() : Shape{};
  const Shape stated = frame.output_shape();
  if (input.size() != 4 || stated.size() != 4) return;
  // A prefix test, so SAME_UPPER and SAME_LOWER both count.
  const bool same = frame.text("auto_pad").rfind("SAME", 0) == 0;
  Shape given = stated;
  for (size_t axis = 0; axis < 2; ++axis) {
    const int64_t in = input[1 + axis];
    const int64_t stride = window.stride[axis];
    const Shape& pads = window.pads;
    // In the eight-entry form the height pads are entries 1 and 5, and the width pads are entries
    // 2 and 6.
    const int64_t padding = pads.empty() ? 0 : importing::checked_add(pads[1 + axis], pads[5 + axis]);
    const int64_t padded = importing::checked_add(in, padding);
    const int64_t extent = window.extent[axis];
    const int64_t fitted = padded_out(padded, extent, stride, false);
    const int64_t out = stated[1 + axis];
    // The SAME case is ceil(in / stride) in integer arithmetic: in 7 with stride 2 gives (7 + 1) /
    // 2 = 4.
    const bool fits = out == fitted || (rounds_up && out == padded_out(padded, extent, stride, true)) ||
                      (same && out == importing::checked_add(in, stride - 1) / stride);
    // The message shows the fitted count on a failing axis and the stated value on the other.
    if (!fits) given[1 + axis] = fitted;
  }
  if (given == stated) return;
  raise_value_error(node_text(frame) + ": its " + attributes + " give an output of " + importing::shape_text(given) +
                    " from its input " + frame.input_name(0) + " of " + importing::shape_text(input) +
                    ", not the " + importing::shape_text(stated) + " its _output_shapes states");
}

}  // namespace zk::mmdnn_reader
