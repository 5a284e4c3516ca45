// Where a resize reads its input along one axis: ONNX's Resize, as its
// coordinate transformation and rounding say, and the resize layer, as its mode
// and its align_corners and half_pixel_centers flags say. Comparing the two
// tells which flags compute ONNX's numbers, if any do.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zk::onnx_reader {

// One axis of a resize: its input and output sizes, ONNX's scale (the given
// one, or output / input when sizes are given) and the resized length that
// align_corners divides by (input times a given scale, not rounded).
struct ResizedAxis {
  int64_t in = 0, out = 0;
  double scale = 1.0, length = 0.0;
};

// How ONNX's Resize samples.
struct OnnxSampling {
  bool linear = false;
  std::string coordinates = "half_pixel";
  std::string nearest_mode = "round_prefer_floor";
};

struct LayerFlags {
  bool align_corners = false, half_pixel_centers = false;
};

// The input positions each output position reads, with their weights.
using Taps = std::vector<std::vector<std::pair<int64_t, float>>>;

// ONNX's taps along `axis`; nothing for a coordinate transformation or rounding
// it does not define, for align_corners where the resized length is not whole,
// and where runtimes' float arithmetic may round a source position apart.
std::optional<Taps> onnx_taps(const ResizedAxis& axis, const OnnxSampling& sampling);
// The resize layer's taps for an axis of `in` resized to `out`.
Taps layer_taps(int64_t in, int64_t out, bool linear, const LayerFlags& flags);
// The same input positions with weights equal to float precision, for an axis
// of `in` input positions.
bool same_taps(const Taps& first, const Taps& second, int64_t in);

// The flags with which the layer reads what ONNX reads on every axis of
// `resized`, the ones closest to the coordinate transformation first.
std::optional<LayerFlags> matching_flags(const std::vector<ResizedAxis>& resized, const OnnxSampling& sampling);

}  // namespace zk::onnx_reader
