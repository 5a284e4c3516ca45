#include "onnx_reader/quantized/kept_scaled_axis.h"

#include <algorithm>
#include <optional>
#include <string>

namespace zk::onnx_reader {

namespace {

// The position of `axis` in the layer's `key` (one entry per axis), or none.
std::optional<size_t> entry_of(const Record& move, const char* key, int64_t axis) {
  const Shape axes = move.ints(key);
  const auto at = std::find(axes.begin(), axes.end(), axis);
  if (at == axes.end()) return std::nullopt;
  return static_cast<size_t>(at - axes.begin());
}

// Whether the layer, which keeps the rank and the size of axis `axis`, leaves
// each entry along it in place.
bool leaves_entries(const Record& move, size_t at) {
  const std::string op = move.op();
  // Each entry of `key` at `i`, where the layer has one there.
  const auto entry = [&](const char* key, size_t i) {
    const Shape values = move.ints(key);
    return i < values.size() ? std::optional<int64_t>(values[i]) : std::nullopt;
  };
  if (op == "pad") return entry("head", at) == 0 && entry("tail", at) == 0;
  if (op == "concat") return move.get<int64_t>("axis") != static_cast<int64_t>(at);
  if (op == "slice") {
    const auto i = entry_of(move, "axes", static_cast<int64_t>(at));
    return !i || (entry("begin", *i) == 0 && (!move.has("strides") || entry("strides", *i) == 1));
  }
  if (op == "max_pool") {
    // A window of one entry for each axis, or of the axes after the batch and the channels.
    const bool whole = move.ints("size").size() == move.output_shape().size();
    if (!whole && move.text("format") != "nchw") return false;
    const size_t first = whole ? 0 : 2;
    if (at < first) return true;
    const size_t a = at - first;
    return entry("size", a) == 1 && entry("stride", a) == 1 && entry("head", a) == 0 && entry("tail", a) == 0;
  }
  return false;
}

}  // namespace

int64_t axis_after_move(const Record& move, const Record& integers, int64_t axis) {
  const Shape made = move.output_shape(), moved = integers.output_shape();
  if (axis < 0 || axis >= static_cast<int64_t>(moved.size())) return -1;
  if (move.op() == "reshape") return made == moved ? axis : -1;
  // The 5-D rule holds such layers without their leading 1.
  if (move.has("base_shape") || integers.has("base_shape")) return -1;
  if (move.op() == "transpose") {
    const auto at = entry_of(move, "axes", axis);
    return at && move.ints("axes").size() == moved.size() ? static_cast<int64_t>(*at) : -1;
  }
  const auto at = static_cast<size_t>(axis);
  if (made.size() != moved.size() || made[at] != moved[at]) return -1;
  return leaves_entries(move, at) ? axis : -1;
}

int64_t axis_before_move(const Record& move, const Record& moved, int64_t axis) {
  const auto rank = static_cast<int64_t>(moved.output_shape().size());
  for (int64_t before = 0; before < rank; ++before) {
    if (axis_after_move(move, moved, before) == axis) return before;
  }
  return -1;
}

}  // namespace zk::onnx_reader
