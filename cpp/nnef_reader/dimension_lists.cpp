#include "nnef_reader/dimension_lists.h"

#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace zk::nnef_reader {
namespace {

using Parameters = std::vector<std::string_view>;

// Each standard operation's parameters in order, as far as its last list of
// dimensions or axes. Split's ratios name its outputs and a constant's value
// holds its data: neither is such a list.
const std::unordered_map<std::string_view, Parameters>& operations() {
  static const Parameters axes = {"input", "axes"};
  static const Parameters factor = {"input", "factor"};
  static const Parameters size = {"input", "size"};
  static const Parameters window = {"input", "size", "border", "padding", "stride", "dilation"};
  static const Parameters roi = {"input", "rois", "batch_index", "output_size"};
  static const Parameters roi_align = {"input", "rois", "batch_index", "output_size", "sampling_rate"};
  static const std::unordered_map<std::string_view, Parameters> table = {
      {"external", {"shape"}},
      {"variable", {"shape"}},
      {"constant", {"shape"}},
      {"reshape", {"input", "shape"}},
      {"transpose", axes},
      {"squeeze", axes},
      {"unsqueeze", axes},
      {"slice", {"input", "axes", "begin", "end", "stride"}},
      {"tile", {"input", "repeats"}},
      {"pad", {"input", "padding"}},
      {"conv", {"input", "filter", "bias", "border", "padding", "stride", "dilation"}},
      {"deconv", {"input", "filter", "bias", "border", "padding", "stride", "dilation", "output_shape"}},
      {"separable_conv",
       {"input", "plane_filter", "point_filter", "bias", "border", "padding", "stride", "dilation"}},
      {"separable_deconv",
       {"input", "plane_filter", "point_filter", "bias", "border", "padding", "stride", "dilation", "output_shape"}},
      {"box", window},
      {"argmax_pool", window},
      {"max_pool_with_index", window},
      {"max_pool", window},
      {"avg_pool", window},
      {"rms_pool", window},
      {"debox", {"input", "size", "border", "padding", "stride", "dilation", "output_shape"}},
      {"sample", {"input", "index", "size", "border", "padding", "stride", "dilation"}},
      {"desample", {"input", "index", "size", "border", "padding", "stride", "dilation", "output_shape"}},
      {"nearest_downsample", factor},
      {"area_downsample", factor},
      {"nearest_upsample", factor},
      {"multilinear_upsample", factor},
      {"sum_reduce", axes},
      {"max_reduce", axes},
      {"min_reduce", axes},
      {"argmax_reduce", axes},
      {"argmin_reduce", axes},
      {"any_reduce", axes},
      {"all_reduce", axes},
      {"mean_reduce", axes},
      {"moments", axes},
      {"softmax", {"x", "axes"}},
      {"l1_normalization", axes},
      {"l2_normalization", axes},
      {"local_response_normalization", size},
      {"local_mean_normalization", size},
      {"local_variance_normalization", size},
      {"local_contrast_normalization", size},
      {"avg_roi_pool", roi},
      {"max_roi_pool", roi},
      {"roi_resample", roi},
      {"avg_roi_align", roi_align},
      {"max_roi_align", roi_align},
  };
  return table;
}

}  // namespace

bool lists_dimensions(std::string_view parameter) {
  static const std::unordered_set<std::string_view> names = {
      "shape", "output_shape", "axes",   "size",   "padding",     "stride",        "dilation",
      "begin", "end",          "repeats", "factor", "output_size", "sampling_rate"};
  return names.count(parameter) != 0;
}

std::string_view positional_parameter(std::string_view operation, size_t position) {
  const auto found = operations().find(operation);
  if (found == operations().end() || position >= found->second.size()) return {};
  const std::string_view parameter = found->second[position];
  return lists_dimensions(parameter) ? parameter : std::string_view();
}

}  // namespace zk::nnef_reader
