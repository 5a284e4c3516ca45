// Convolutions: CONV_2D and DEPTHWISE_CONV_2D through one body, the dilated
// form that arrives as SPACE_TO_BATCH_ND, convolution, BATCH_TO_SPACE_ND, and
// TRANSPOSE_CONV.
#include <string>

#include "core/errors.h"
#include "importing/folding.h"
#include "tflite_reader/handler_frame.h"
#include "importing/window.h"

namespace zk::tflite_reader {
namespace {

// The options both convolution tables share.
struct ConvOptions {
  tflite::Padding padding;
  int64_t stride_h, stride_w, dilation_h, dilation_w;
  int activation;
  int64_t depth_multiplier;
};

template <class Table>
ConvOptions conv_options(const Table& table, int64_t depth_multiplier) {
  return {table.padding(),           table.stride_h(),
          table.stride_w(),          table.dilation_h_factor(),
          table.dilation_w_factor(), static_cast<int>(table.fused_activation_function()),
          depth_multiplier};
}

ConvOptions read_conv_options(const Frame& frame, bool depthwise) {
  if (!depthwise) return conv_options(frame.options<tflite::Conv2DOptions>(), 1);
  const auto& table = frame.options<tflite::DepthwiseConv2DOptions>();
  return conv_options(table, table.depth_multiplier());
}

int64_t depthwise_groups(int64_t in_channels, int64_t out_channels, int64_t multiplier) {
  if (multiplier == 0) raise_zero_division_error("integer modulo by zero");
  if (out_channels % multiplier != 0) {
    raise_value_error("Improper depth multipler for input channels                     " +
                      std::to_string(in_channels) + ", output channels " + std::to_string(out_channels) +
                      " and depth multiplier " + std::to_string(multiplier));
  }
  return out_channels / multiplier;
}

// The block shape of a space-to-batch that a convolution absorbs as its dilation.
Shape absorbed_dilation(const Record& space_to_batch) {
  Shape dilation = space_to_batch.ints("dilation");
  if (dilation.size() != 2) raise_value_error("A dilated convolution needs a block shape of two entries");
  return dilation;
}

void import_conv(const Frame& frame, bool depthwise) {
  const std::string input_name = frame.input_name(0);
  const Record input = frame.graph().node(input_name);
  const bool absorbs = input.op() == "space_to_batch";
  const std::string data = absorbs ? input.text("input") : input_name;
  const Shape in = shape_of_rank(input, 4, "convolution input");
  const std::string filter = frame.input_name(1);
  const Shape kernel = shape_of_rank(frame.graph().node(filter), 4, "convolution filter");
  const auto given_bias = frame.optional_input_name(2);
  const py::object datatype = frame.datatype();

  Shape out = in;
  out[3] = depthwise ? kernel[3] : kernel[0];
  const ConvOptions options = read_conv_options(frame, depthwise);
  const std::string activation = frame.activation(options.activation);
  const int64_t groups = depthwise ? depthwise_groups(in[3], out[3], options.depth_multiplier) : 1;
  const Shape dilation = absorbs ? absorbed_dilation(input) : Shape{options.dilation_h, options.dilation_w};
  const Shape stride{options.stride_h, options.stride_w};

  // A dilated convolution taken from a space-to-batch pads as SAME, whatever it stores.
  const bool same = options.padding == tflite::Padding::SAME || absorbs;
  const Shape extent{(kernel[1] - 1) * dilation[0] + 1, (kernel[2] - 1) * dilation[1] + 1};
  const auto spans = spatial_spans(in, extent, stride, same);
  for (size_t a = 0; a < 2; ++a) out[1 + a] = spans[a].out;
  const std::string bias = given_bias ? *given_bias : add_zero_bias(frame, frame.name() + "_zq_conv_zeros_bias", out[3]);

  py::dict record;
  record["op"] = "conv";
  record["input"] = data;
  record["filter"] = filter;
  record["bias"] = bias;
  record["dilation"] = widen(dilation[0], dilation[1], 1);
  set_window(record, stride, spans);
  record["groups"] = groups;
  record["activation"] = activation;
  record["datatype"] = datatype;
  record["format"] = "nhwc";
  record["output_shape"] = out;
  frame.emit(record, {data, filter, bias});
  frame.report_known(input);
  if (absorbs) frame.graph().remove_node(input_name);
}

// Passes its input's shape through and carries the block shape for the
// convolution that follows.
void import_space_to_batch(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  const Shape shape = input.output_shape();
  const py::object datatype = input["datatype"];
  const Shape dilation = known_ints(frame.input(1));

  py::dict record;
  record["op"] = "space_to_batch";
  record["input"] = x;
  record["dilation"] = dilation;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  frame.emit(record, {x}, false);
}

// True when `node` is a convolution whose dilation is this block shape: the
// convolution absorbed the space-to-batch of the same dilated form.
bool closes_dilated_conv(const Frame& frame, const Record& node) {
  if (node.op() != "conv") return false;
  const auto block_name = frame.optional_input_name(1);
  if (!block_name) return false;
  const Record block = frame.graph().node(*block_name);
  if (!is_known(block)) return false;
  const Shape shape = known_ints(block);
  return shape.size() == 2 && node.ints("dilation") == widen(shape[0], shape[1], 1);
}

// The output of a dilated convolution is the convolution's own node; any
// other batch-to-space is an operator the engine lacks.
void import_batch_to_space(const Frame& frame) {
  const std::string x = frame.input_name(0);
  if (!closes_dilated_conv(frame, frame.graph().node(x))) {
    frame.importer().say_not_supported(frame.op());
    return;
  }
  frame.importer().map_tensor(frame.output_index(), x);
}

Shape transpose_conv_shape(const Frame& frame, const Record& shape_operand) {
  if (is_known(shape_operand)) return known_ints(shape_operand);
  frame.importer().say_calc_warning();
  return frame.tensor_shape();
}

void import_transpose_conv(const Frame& frame) {
  const std::string data = frame.input_name(2);
  const Shape in = shape_of_rank(frame.graph().node(data), 4, "transposed convolution input");
  const std::string filter = frame.input_name(1);
  const Shape kernel = shape_of_rank(frame.graph().node(filter), 4, "transposed convolution filter");
  const py::object datatype = frame.datatype();
  const Record shape_operand = frame.input(0);
  const auto bias = frame.optional_input_name(3);
  const Shape out = transpose_conv_shape(frame, shape_operand);
  if (out.size() < 3) raise_value_error("A transposed convolution needs an output shape of four entries");

  const auto& options = frame.options<tflite::TransposeConvOptions>();
  const Shape stride{options.stride_h(), options.stride_w()};
  // The padding of the convolution this one transposes: the extra unit after,
  // never negative.
  std::array<Span, 2> spans{};
  if (options.padding() == tflite::Padding::SAME) {
    for (size_t a = 0; a < 2; ++a) spans[a] = split_padding(stride[a] * (in[1 + a] - 1) + kernel[1 + a] - out[1 + a]);
  }

  py::dict record;
  record["op"] = "transpose_conv";
  record["input"] = data;
  record["filter"] = filter;
  record["dilation"] = widen(1, 1, 1);
  set_window(record, stride, spans);
  record["activation"] = "linear";
  record["datatype"] = datatype;
  record["format"] = "nhwc";
  record["output_shape"] = out;
  Names operands{data, filter};
  if (bias) {
    record["bias"] = *bias;
    operands.push_back(*bias);
  }
  frame.emit(record, operands);
  frame.report_known(frame.graph().node(data));
}

}  // namespace

void bind_conv_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_CONV_2D", [](const Frame& frame) { import_conv(frame, false); });
  def_frame_handler(cls, names, "import_DEPTHWISE_CONV_2D", [](const Frame& frame) { import_conv(frame, true); });
  cls.def("import_CONV", [](const TFLiteImporter& importer, const Operator& op, bool depthwise) {
    import_conv(Frame(importer, op), depthwise);
  }, py::arg("operator"), py::arg("depthwise") = false);
  def_frame_handler(cls, names, "import_SPACE_TO_BATCH_ND", &import_space_to_batch);
  def_frame_handler(cls, names, "import_BATCH_TO_SPACE_ND", &import_batch_to_space);
  def_frame_handler(cls, names, "import_TRANSPOSE_CONV", &import_transpose_conv);
}

}  // namespace zk::tflite_reader
