// What the interpreter's kernels require of the bias of a (depthwise)
// convolution, fully connected or transposed convolution before they run it.
#include <algorithm>
#include <optional>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"
#include "importing/shape_math.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

// The values of a shape, or nothing while a size is open.
std::optional<int64_t> known_count(const Shape& shape) {
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) return std::nullopt;
  return importing::volume(shape);
}

bool integer_data(const std::string& type) { return type == "int8" || type == "uint8" || type == "int16"; }

}  // namespace

void check_bias(const Frame& frame, const std::string& input, const std::string& bias, int64_t channels) {
  const Record given = frame.graph().node(bias);
  const std::string layer = frame.layer();
  const Shape shape = given.output_shape();
  const auto count = known_count(shape);
  if (channels >= 0 && count && *count != channels) {
    raise_value_error(layer + " has " + std::to_string(channels) + " output channels, but its bias " + bias +
                      " holds " + std::to_string(*count) + (*count == 1 ? " value" : " values"));
  }
  // A scalar bias has no axis to check, as the interpreter reads it.
  const int64_t axis = given.get_or<int64_t>("quant_axis", 0);
  if (is_quantized(given) && !shape.empty() && (axis < 0 || axis >= static_cast<int64_t>(shape.size()))) {
    raise_value_error(layer + " reads bias " + bias + " quantized along axis " + std::to_string(axis) +
                      ", which a bias of rank " + std::to_string(shape.size()) + " does not have");
  }
  const std::string data_type = dtype_name(frame.graph().node(input)["datatype"]);
  const std::string type = dtype_name(given["datatype"]);
  if (integer_data(data_type) && type != "int32" && type != "int64") {
    raise_value_error(layer + " over " + data_type + " data reads bias " + bias + " of type " + type +
                      ", where the interpreter takes an int32 or int64 bias");
  }
}

}  // namespace zk::tflite_reader
