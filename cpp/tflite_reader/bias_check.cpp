// What the interpreter's kernels require of the bias of a (depthwise)
// convolution, fully connected or transposed convolution before they run it.
#include "core/array.h"
#include "core/errors.h"
#include "importing/shape_math.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

bool integer_data(const std::string& type) { return type == "int8" || type == "uint8" || type == "int16"; }

}  // namespace

void check_bias(const Frame& frame, const std::string& input, const std::string& bias, int64_t channels) {
  const Record given = frame.graph().node(bias);
  const std::string layer = frame.layer();
  const Shape shape = given.output_shape();
  const auto count = importing::known_volume(shape);
  // TFLite Micro reads the first values of a longer stored bias, and past the
  // end of a shorter one.
  if (channels >= 0 && count && (*count < channels || (*count > channels && !importing::is_known(given)))) {
    raise_value_error(layer + " has " + std::to_string(channels) + " output channels, but its bias " + bias +
                      " holds " + std::to_string(*count) + (*count == 1 ? " value" : " values"));
  }
  const std::string data_type = dtype_name(frame.graph().node(input)["datatype"]);
  const std::string type = dtype_name(given["datatype"]);
  if (integer_data(data_type) && type != "int32" && type != "int64") {
    raise_value_error(layer + " over " + data_type + " data reads bias " + bias + " of type " + type +
                      ", where the interpreter takes an int32 or int64 bias");
  }
}

}  // namespace zk::tflite_reader
