// The layer computes its source positions in float; ONNX's are checked in the
// arithmetics a runtime may use.
#include "onnx_reader/handlers/resize_sampling.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::onnx_reader {
namespace {

// Weights equal to float precision: a source position near `in` is off by a few
// of its float steps in either runtime.
float weight_tolerance(int64_t in) {
  return std::max(1e-5f, 8.0f * std::numeric_limits<float>::epsilon() * static_cast<float>(in));
}

// How a runtime may compute ONNX's source coordinates: in float dividing by the
// scale or multiplying by its inverse, or in double. Near a tie or a whole
// number they can round apart; ONNX's numbers are defined only where all agree.
struct Arithmetic {
  bool in_double, by_inverse;
};
constexpr Arithmetic kArithmetics[] = {{false, false}, {false, true}, {true, false}};

// ONNX's source coordinate of output position `x`.
template <typename T>
std::optional<T> original_coordinate(const std::string& mode, int64_t position, const ResizedAxis& axis,
                                     bool by_inverse) {
  const T x = static_cast<T>(position), in = static_cast<T>(axis.in), out = static_cast<T>(axis.out);
  const T scale = static_cast<T>(axis.scale), inverse = T(1) / scale, half = T(0.5);
  const auto scaled = [&](T value) { return by_inverse ? value * inverse : value / scale; };
  if (mode == "half_pixel") return scaled(x + half) - half;
  if (mode == "pytorch_half_pixel") return axis.out > 1 ? scaled(x + half) - half : T(0);
  if (mode == "tf_half_pixel_for_nn") return scaled(x + half);
  if (mode == "asymmetric") return scaled(x);
  // Runtimes divide by the output size or by the unrounded length: only where the two agree is it defined.
  if (mode == "align_corners") {
    if (axis.length != static_cast<double>(axis.out)) return std::nullopt;
    return axis.out == 1 ? T(0) : x * (in - T(1)) / (out - T(1));
  }
  if (mode == "half_pixel_symmetric") {
    const T adjustment = out / (scale * in);
    const T offset = in / T(2) * (T(1) - adjustment);
    return offset + scaled(x + half) - half;
  }
  return std::nullopt;
}

template <typename T>
std::optional<int64_t> rounded(const std::string& mode, T x) {
  const T below = std::floor(x);
  if (mode == "floor") return static_cast<int64_t>(below);
  if (mode == "ceil") return static_cast<int64_t>(std::ceil(x));
  const bool tie = x - below == T(0.5);
  if (mode == "round_prefer_floor") return static_cast<int64_t>(tie ? below : std::round(x));
  if (mode == "round_prefer_ceil") return static_cast<int64_t>(tie ? below + T(1) : std::round(x));
  return std::nullopt;
}

int64_t clamped(int64_t index, int64_t in) { return std::clamp<int64_t>(index, 0, in - 1); }

// Weights on the two neighbours of `position`, which lies within [0, in - 1].
std::vector<std::pair<int64_t, float>> between(float position, float low, int64_t in) {
  const auto first = clamped(static_cast<int64_t>(low), in);
  const auto second = clamped(static_cast<int64_t>(std::ceil(position)), in);
  const float weight = position - low;
  return {{first, 1.0f - weight}, {second, weight}};
}

// Weights summed per input position, in position order, without those too small to matter.
std::vector<std::pair<int64_t, float>> merged(std::vector<std::pair<int64_t, float>> taps, int64_t in) {
  const float tolerance = weight_tolerance(in);
  std::sort(taps.begin(), taps.end());
  std::vector<std::pair<int64_t, float>> out;
  for (const auto& [index, weight] : taps) {
    if (!out.empty() && out.back().first == index) {
      out.back().second += weight;
    } else {
      out.emplace_back(index, weight);
    }
  }
  out.erase(std::remove_if(out.begin(), out.end(),
                           [&](const auto& tap) { return std::fabs(tap.second) <= tolerance; }),
            out.end());
  return out;
}

template <typename T>
std::optional<Taps> taps_in(const ResizedAxis& axis, const OnnxSampling& sampling, bool by_inverse) {
  Taps taps;
  for (int64_t x = 0; x < axis.out; ++x) {
    const auto source = original_coordinate<T>(sampling.coordinates, x, axis, by_inverse);
    if (!source) return std::nullopt;
    if (!sampling.linear) {
      const auto index = rounded(sampling.nearest_mode, *source);
      if (!index) return std::nullopt;
      taps.push_back({{clamped(*index, axis.in), 1.0f}});
      continue;
    }
    const auto position = static_cast<float>(std::clamp(*source, T(0), static_cast<T>(axis.in - 1)));
    taps.push_back(merged(between(position, std::floor(position), axis.in), axis.in));
  }
  return taps;
}

}  // namespace

std::optional<Taps> onnx_taps(const ResizedAxis& axis, const OnnxSampling& sampling) {
  std::optional<Taps> agreed;
  for (const Arithmetic& arithmetic : kArithmetics) {
    const auto taps = arithmetic.in_double ? taps_in<double>(axis, sampling, arithmetic.by_inverse)
                                           : taps_in<float>(axis, sampling, arithmetic.by_inverse);
    if (!taps || (agreed && !same_taps(*agreed, *taps, axis.in))) return std::nullopt;
    agreed = taps;
  }
  return agreed;
}

Taps layer_taps(int64_t in, int64_t out, bool linear, const LayerFlags& flags) {
  const float scale = flags.align_corners && out > 1 ? static_cast<float>(in - 1) / static_cast<float>(out - 1)
                                                     : static_cast<float>(in) / static_cast<float>(out);
  Taps taps;
  for (int64_t x = 0; x < out; ++x) {
    const auto position = static_cast<float>(x);
    if (!linear) {
      const float source = (position + (flags.half_pixel_centers ? 0.5f : 0.0f)) * scale;
      const float index = flags.align_corners ? std::round(source) : std::floor(source);
      taps.push_back({{clamped(static_cast<int64_t>(index), in), 1.0f}});
      continue;
    }
    const float source = flags.half_pixel_centers ? (position + 0.5f) * scale - 0.5f : position * scale;
    // The lower neighbour is clamped at 0 but its weight still measures from it.
    taps.push_back(merged(between(source, std::max(std::floor(source), 0.0f), in), in));
  }
  return taps;
}

bool same_taps(const Taps& first, const Taps& second, int64_t in) {
  const float tolerance = weight_tolerance(in);
  if (first.size() != second.size()) return false;
  for (size_t x = 0; x < first.size(); ++x) {
    if (first[x].size() != second[x].size()) return false;
    for (size_t i = 0; i < first[x].size(); ++i) {
      if (first[x][i].first != second[x][i].first) return false;
      if (std::fabs(first[x][i].second - second[x][i].second) > tolerance) return false;
    }
  }
  return true;
}

std::optional<LayerFlags> matching_flags(const std::vector<ResizedAxis>& resized, const OnnxSampling& sampling) {
  std::vector<LayerFlags> candidates{{false, true}, {false, false}, {true, false}};
  const LayerFlags natural{sampling.coordinates == "align_corners",
                           sampling.coordinates.find("half_pixel") != std::string::npos};
  std::stable_partition(candidates.begin(), candidates.end(), [&](const LayerFlags& flags) {
    return flags.align_corners == natural.align_corners && flags.half_pixel_centers == natural.half_pixel_centers;
  });
  std::vector<Taps> wanted;
  for (const ResizedAxis& axis : resized) {
    auto taps = onnx_taps(axis, sampling);
    if (!taps) return std::nullopt;
    wanted.push_back(std::move(*taps));
  }
  for (const LayerFlags& flags : candidates) {
    bool all = true;
    for (size_t a = 0; a < resized.size() && all; ++a) {
      all = same_taps(wanted[a], layer_taps(resized[a].in, resized[a].out, sampling.linear, flags), resized[a].in);
    }
    if (all) return flags;
  }
  return std::nullopt;
}

}  // namespace zk::onnx_reader
