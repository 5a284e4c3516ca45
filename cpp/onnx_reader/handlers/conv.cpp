// Convolutions: Conv, ConvTranspose and QLinearConv share the window
// attributes, the SAME padding and the channels-first node.
#include <algorithm>
#include <string>

#include "core/array.h"
#include "core/graph.h"
#include "importing/bias_scale.h"
#include "importing/shape_math.h"
#include "importing/window.h"
#include "onnx_reader/handlers/layer_steps.h"
#include "onnx_reader/quantized/integer_reading.h"

namespace zk::onnx_reader {
namespace {

struct ConvWindow {
  Shape dilation{1, 1}, stride{1, 1}, head{0, 0}, tail{0, 0};
  int64_t groups = 1;

  int64_t extent(size_t axis, const Shape& kernel) const { return (kernel[2 + axis] - 1) * dilation[axis] + 1; }
};

// The window of a convolution over `in` with the filter shape `kernel`; SAME
// modes derive head and tail from the input size when they pad at all (a
// transposed convolution derives them from its output instead).
ConvWindow read_window(const NodeFrame& frame, const Shape& in, const Shape& kernel, bool transposed = false) {
  ConvWindow window;
  read_pair(frame, "dilations", window.dilation);
  read_pair(frame, "strides", window.stride);
  read_pads(frame, window.head, window.tail);
  require_at_least(frame, "dilations", window.dilation, 1);
  require_at_least(frame, "strides", window.stride, 1);
  window.groups = frame.int_attribute("group", 1);
  const std::string mode = frame.string_attribute("auto_pad", "NOTSET");
  if (transposed || (mode != "SAME_UPPER" && mode != "SAME_LOWER")) return window;
  for (size_t a = 0; a < 2; ++a) {
    const Span span = same_span(in[2 + a], window.extent(a, kernel), window.stride[a], mode == "SAME_LOWER");
    if (span.head + span.tail <= 0) continue;
    window.head[a] = span.head;
    window.tail[a] = span.tail;
  }
  return window;
}

int64_t conv_size(const NodeFrame& frame, const ConvWindow& window, const Shape& in, const Shape& kernel, size_t a) {
  const int64_t padded = in[2 + a] + window.head[a] + window.tail[a];
  return valid_span(padded, window.extent(a, kernel), window.stride[a], frame.label()).out;
}

// The node both convolutions share; `bias` is empty when there is none.
py::dict conv_record(const char* op, const Operand& input, const std::string& filter, const ConvWindow& window,
                     const Shape& out) {
  py::dict record;
  record["op"] = op;
  record["input"] = input.name;
  record["filter"] = filter;
  record["dilation"] = window.dilation;
  record["stride"] = window.stride;
  record["head"] = window.head;
  record["tail"] = window.tail;
  record["groups"] = window.groups;
  record["datatype"] = input.node["datatype"];
  record["format"] = "nchw";
  record["output_shape"] = out;
  return record;
}

void add_conv(const NodeFrame& frame, const py::dict& record, const Operand& input, const std::string& filter,
              const std::optional<std::string>& bias) {
  Names operands{input.name, filter};
  if (bias) {
    record["bias"] = *bias;
    operands.push_back(*bias);
  }
  add_layer(frame, frame.name(), record, operands);
}

// A bias computed at run time must be one value for each output channel (the
// layout passes turn a tensor of more dimensions, which onnxruntime refuses);
// a constant one the writer checks.
std::optional<std::string> bias_at(const NodeFrame& frame, size_t position) {
  const auto bias = frame.input_count() == position + 1 ? frame.optional_input(position) : std::nullopt;
  if (!bias || frame.operand(position).known()) return bias;
  const Shape shape = NodeFrame::full_shape(frame.operand(position));
  if (shape.size() != 1) {
    raise_node_error(frame, "its bias " + *bias + " of shape " + importing::shape_text(shape) +
                                " is not one value for each output channel");
  }
  return bias;
}

// The input's channels must be what the filter takes: `taken` a group, in
// `groups` groups. Sizes the model leaves open (-1) are not checked.
void require_input_channels(const NodeFrame& frame, const Shape& in, int64_t taken, int64_t groups) {
  if (in[1] < 0 || taken < 0 || (in[1] % groups == 0 && in[1] / groups == taken)) return;
  const std::string per_group = groups == 1 ? "" : " a group in " + std::to_string(groups) + " groups";
  raise_node_error(frame, "the input has " + std::to_string(in[1]) + (in[1] == 1 ? " channel" : " channels") +
                              ", but the filter takes " + std::to_string(taken) + per_group);
}

// Each group computes an equal share of the output channels (the filter's first dimension).
void require_groups(const NodeFrame& frame, const Shape& in, const Shape& kernel, int64_t groups) {
  require_at_least(frame, "group", {groups}, 1);
  if (kernel[0] >= 0 && kernel[0] % groups != 0) {
    raise_node_error(frame, "the filter's " + std::to_string(kernel[0]) +
                                " output channels do not divide into group " + std::to_string(groups));
  }
  require_input_channels(frame, in, kernel[1], groups);
}

// The "conv" record of a convolution over `input` with `filter`: its window
// and output shape from the attributes and both shapes.
py::dict forward_conv_record(const NodeFrame& frame, const Operand& input, const Operand& filter) {
  const Shape in = shape_of_rank(frame, input, 4);
  const Shape kernel = shape_of_rank(frame, filter, 4);
  const ConvWindow window = read_window(frame, in, kernel);
  require_groups(frame, in, kernel, window.groups);
  const Shape out{in[0], kernel[0], conv_size(frame, window, in, kernel, 0), conv_size(frame, window, in, kernel, 1)};
  return conv_record("conv", input, filter.name, window, out);
}

void import_conv(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Operand filter = frame.operand(1);
  add_conv(frame, forward_conv_record(frame, input, filter), input, filter.name, bias_at(frame, 2));
}

// The ends a transposed convolution crops: the explicit pads, or with SAME
// modes or an output_shape attribute the amount that gives that output; what
// output_padding adds at the end is cropped less (a negative tail: the output
// reaches past the full transposed output).
void transposed_crop(const NodeFrame& frame, ConvWindow& window, const Shape& in, const Shape& kernel) {
  Shape extra{0, 0};
  read_pair(frame, "output_padding", extra);
  Shape wanted{0, 0};
  read_pair(frame, "output_shape", wanted);
  const std::string mode = frame.string_attribute("auto_pad", "NOTSET");
  const bool same = mode == "SAME_UPPER" || mode == "SAME_LOWER";
  if (extra[0] >= window.stride[0] || extra[1] >= window.stride[1]) {
    raise_node_error(frame, "its output_padding " + importing::shape_text(extra) + " is not less than its stride " +
                                importing::shape_text(window.stride));
  }
  const bool given = frame.has_attribute("output_shape");
  for (size_t a = 0; a < 2; ++a) {
    const int64_t full = window.stride[a] * (in[2 + a] - 1) + window.extent(a, kernel);
    if (given || same) {
      const int64_t out = given ? wanted[a] : in[2 + a] * window.stride[a];
      const int64_t total = full + extra[a] - out;
      if (total < 0 && !given) {
        raise_node_error(frame, "an output larger than the full transposed output is not supported");
      }
      // An output_shape past the full output reaches past its end, as far as
      // it keeps the input size under the stride.
      if (out - full >= window.stride[a]) {
        raise_node_error(frame, "its output_shape " + importing::shape_text(wanted) + " reaches " +
                                    std::to_string(out - full) + " past the full transposed output along " +
                                    (a == 0 ? "height" : "width") + ", where a stride of " +
                                    std::to_string(window.stride[a]) + " reaches at most " +
                                    std::to_string(window.stride[a] - 1));
      }
      // An odd total crops its extra unit at the start for an output_shape unless
      // SAME_UPPER asks for the end; without output_shape, only SAME_LOWER does.
      const bool extra_before = given ? mode != "SAME_UPPER" : mode == "SAME_LOWER";
      Span span = split_padding(std::max<int64_t>(total, 0), extra_before);
      if (total < 0) span.tail = total;
      window.head[a] = span.head;
      window.tail[a] = span.tail;
    }
    window.tail[a] -= extra[a];
  }
}

void import_conv_transpose(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const Operand filter = frame.operand(1);
  const Shape in = shape_of_rank(frame, input, 4);
  const Shape kernel = shape_of_rank(frame, filter, 4);
  ConvWindow window = read_window(frame, in, kernel, true);
  // The model file's transposed convolution has no dilation and no groups.
  if (window.dilation != Shape{1, 1}) raise_node_error(frame, "dilated transposed convolution is not supported");
  if (window.groups != 1) raise_node_error(frame, "grouped transposed convolution is not supported");
  require_input_channels(frame, in, kernel[0], 1);
  transposed_crop(frame, window, in, kernel);
  Shape out{in[0], kernel[1], 0, 0};
  for (size_t a = 0; a < 2; ++a) {
    out[2 + a] = window.stride[a] * (in[2 + a] - 1) + window.extent(a, kernel) - window.head[a] - window.tail[a];
    // The layer's output reaches past the full transposed output where its
    // shape says so, those rows and columns holding the bias alone: it crops
    // nothing at the end then.
    window.tail[a] = std::max<int64_t>(window.tail[a], 0);
  }
  add_conv(frame, conv_record("transpose_conv", input, filter.name, window, out), input, filter.name,
           bias_at(frame, 2));
}

void import_qlinear_conv(const NodeFrame& frame) {
  py::dict record = forward_conv_record(frame, frame.operand(0), frame.operand(3));
  add_quantization(frame, record, 6, 7);
  const Operand input = read_input(frame, 0, 1, 2);
  const Operand filter = read_input(frame, 3, 4, 5);
  record["input"] = input.name;
  record["filter"] = filter.name;
  add_layer(frame, frame.name(), record, {input.name, filter.name});
  if (bias_at(frame, 8)) {
    const auto rescaled = rescaled_bias(frame, frame.operand(8).name, 1, 4, input.node, filter.node);
    const std::string bias = rescaled.value_or(importing::unshared_bias(frame.graph(), frame.operand(8).name));
    const Record node = frame.graph().node(frame.name());
    node.set("bias", bias);
    frame.graph().add_edge(bias, frame.name());
    if (!rescaled) annotate_bias(frame, frame.graph().node(bias), 1, 4, frame.input(8));
  }
}

}  // namespace

void bind_conv_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names,
                {{"Conv", &requiring<2, import_conv>}, {"ConvTranspose", &requiring<2, import_conv_transpose>}, {"QLinearConv", &requiring<8, import_qlinear_conv>}});
}

}  // namespace zk::onnx_reader
