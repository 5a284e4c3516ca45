// Convolutions: CONV_2D and DEPTHWISE_CONV_2D through one body, the dilated
// form that arrives as SPACE_TO_BATCH_ND, convolution, BATCH_TO_SPACE_ND, and
// TRANSPOSE_CONV.
#include <algorithm>
#include <optional>
#include <string>

#include "core/errors.h"
#include "importing/folding.h"
#include "importing/shape_math.h"
#include "tflite_reader/geometry_checks.h"
#include "tflite_reader/handler_frame.h"
#include "importing/window.h"
#include "tflite_reader/handlers/shaping_steps.h"
#include "tflite_reader/space_readers.h"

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

// The interpreter takes the multiplier from the channel counts, whatever the
// options store: one group per input channel, which must divide the output's.
int64_t depthwise_groups(int64_t in_channels, int64_t out_channels, int64_t multiplier) {
  if (in_channels <= 0 || out_channels % in_channels != 0) {
    raise_value_error("Improper depth multipler for input channels                     " +
                      std::to_string(in_channels) + ", output channels " + std::to_string(out_channels) +
                      " and depth multiplier " + std::to_string(multiplier));
  }
  return in_channels;
}

// A CONV_2D filter [O, H, W, I/groups] over fewer input channels than its
// input holds is a grouped convolution, as the interpreter runs it.
int64_t conv_groups(const Frame& frame, int64_t in_channels, const Shape& kernel) {
  if (in_channels <= 0 || kernel[3] == in_channels) return 1;
  if (kernel[3] > 0 && in_channels % kernel[3] == 0 && kernel[0] % (in_channels / kernel[3]) == 0) {
    return in_channels / kernel[3];
  }
  raise_value_error("Convolution " + frame.name() + " has a filter over " + std::to_string(kernel[3]) +
                    " input channels, which do not split its " + std::to_string(in_channels) + " input channels and " +
                    std::to_string(kernel[0]) + " outputs into groups");
}

// True when a convolution takes the space-to-batch's block as its dilation: it
// has no stride or dilation of its own, and the block two entries. Any other
// reads the model's batches and runs over them as it is.
bool absorbable(const Record& space_to_batch, const ConvOptions& options) {
  const Shape block = space_to_batch.ints("dilation");
  return options.stride_h == 1 && options.stride_w == 1 && options.dilation_h == 1 && options.dilation_w == 1 &&
         block.size() == 2 && block[0] > 0 && block[1] > 0;
}

// The window of a convolution over a space-to-batch, as the interpreter runs
// it: the input padded by the space-to-batch's paddings, each batched image
// convolved with stride 1 (VALID, or SAME on the batched size), the block as
// the dilation. The batch-to-space after it crops what it must.
std::array<Span, 2> absorbed_spans(const Frame& frame, const Record& space_to_batch, const Shape& in,
                                   const Shape& kernel, const ConvOptions& options) {
  const Shape block = space_to_batch.ints("dilation");
  const Shape head = space_to_batch.ints("head"), tail = space_to_batch.ints("tail");
  std::array<Span, 2> spans{};
  for (size_t a = 0; a < 2; ++a) {
    const int64_t padded = in[1 + a] + head[a] + tail[a];
    if (padded % block[a] != 0) {
      raise_value_error("Convolution " + frame.name() + " reads a space-to-batch whose padded size " +
                        std::to_string(padded) + " is not a multiple of its block " + std::to_string(block[a]));
    }
    Span own{};
    if (options.padding == tflite::Padding::SAME) own = same_span(padded / block[a], kernel[1 + a], 1);
    spans[a].head = head[a] + own.head * block[a];
    spans[a].tail = tail[a] + own.tail * block[a];
    const int64_t extent = (kernel[1 + a] - 1) * block[a] + 1;
    spans[a].out = valid_span(in[1 + a] + spans[a].head + spans[a].tail, extent, 1, frame.name()).out;
  }
  return spans;
}

void import_conv(const Frame& frame, bool depthwise) {
  const ConvOptions options = read_conv_options(frame, depthwise);
  std::string input_name = frame.input_name(0);
  Record input = frame.graph().node(input_name);
  bool absorbs = input.op() == "space_to_batch";
  if (absorbs && !absorbable(input, options)) {
    input_name = frame.laid_back_input(0, "reads the space-to-batch " + input_name);
    input = frame.graph().node(input_name);
    absorbs = false;
  }
  const std::string data = absorbs ? input.text("input") : input_name;
  const Shape in = frame.shape_of_rank(input_name, 4, "convolution input");
  const std::string filter = frame.input_name(1);
  const Shape kernel = frame.shape_of_rank(filter, 4, "convolution filter");
  const auto given_bias = frame.optional_input_name(2);
  const py::object datatype = frame.datatype();

  Shape out = in;
  out[3] = depthwise ? kernel[3] : kernel[0];
  const std::string activation = frame.activation(options.activation);
  const int64_t groups =
      depthwise ? depthwise_groups(in[3], out[3], options.depth_multiplier) : conv_groups(frame, in[3], kernel);
  const Shape dilation = absorbs ? input.ints("dilation") : Shape{options.dilation_h, options.dilation_w};
  const Shape stride{options.stride_h, options.stride_w};
  if (!absorbs) {
    refuse_below(frame, "dilation", dilation);
    refuse_below(frame, "stride", stride);
  }

  const Shape extent{(kernel[1] - 1) * dilation[0] + 1, (kernel[2] - 1) * dilation[1] + 1};
  const auto spans = absorbs ? absorbed_spans(frame, input, in, kernel, options)
                             : spatial_spans(in, extent, stride, options.padding == tflite::Padding::SAME, frame.name());
  for (size_t a = 0; a < 2; ++a) out[1 + a] = spans[a].out;
  const std::string bias = given_bias ? layer_bias(frame, data, filter, *given_bias, out[3])
                                      : add_zero_bias(frame, frame.name() + "_zq_conv_zeros_bias", out[3]);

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
  if (absorbs) frame.hold_output({widen(dilation[0], dilation[1], 1), 0});
  frame.report_known(input);
}

// A block entry below 1 (0, negative) lays no pixels apart into batches.
void require_block(const Frame& frame, const Shape& block) {
  if (std::all_of(block.begin(), block.end(), [](int64_t b) { return b >= 1; })) return;
  raise_value_error(frame.layer() + " has the block shape " + shaping::shape_text(block) +
                    ": each entry must be 1 or more");
}

// Passes its input's shape through and carries the block shape and the
// paddings (before and after each blocked dimension) for the convolutions
// that read it; pruning removes it once they all took its input.
void import_space_to_batch(const Frame& frame) {
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  const Shape shape = input.output_shape();
  const py::object datatype = input["datatype"];
  const Shape dilation = known_ints(frame.known_input(1, "block shape"));
  require_block(frame, dilation);
  const Shape paddings = known_ints(frame.known_input(2, "paddings"));
  if (paddings.size() != 2 * dilation.size()) {
    raise_value_error("Space-to-batch " + frame.name() + " needs two paddings per block dimension");
  }
  Shape head, tail;
  for (size_t i = 0; i < dilation.size(); ++i) {
    head.push_back(paddings[2 * i]);
    tail.push_back(paddings[2 * i + 1]);
  }

  frame.emit(space_to_batch_record(x, dilation, head, tail, datatype, shape), {x}, false);
  frame.hold_output(space_to_batch_hold(shape.size(), dilation));
}

std::optional<Shape> known_operand(const Frame& frame, size_t position) {
  const auto name = frame.optional_input_name(position);
  if (!name) return std::nullopt;
  const Record node = frame.graph().node(*name);
  if (!is_known(node)) return std::nullopt;
  return known_ints(node);
}

// A batch-to-space joins as many batches into each image as its block's entries
// multiply to: more than the input has (past what int64 holds, too), or a count
// its batch is no multiple of.
[[noreturn]] void refuse_batches(const Frame& frame, const std::string& input, const Shape& shape,
                                 const Shape& block) {
  const std::string read = frame.layer() + " reads " + input + " of shape " + shaping::shape_text(shape);
  int64_t joined = 1;
  for (const int64_t b : block) {
    if (__builtin_mul_overflow(joined, b, &joined)) {
      raise_value_error(read + ": its block shape " + shaping::shape_text(block) +
                        " joins more batches into each image than any tensor holds");
    }
  }
  if (joined > shape[0]) {
    raise_value_error(read + ": its block shape " + shaping::shape_text(block) + " joins " + std::to_string(joined) +
                      " batches into each image, more than the " + std::to_string(shape[0]) + " it has");
  }
  raise_value_error(read + ", whose batch is no multiple of the block's " + std::to_string(joined) + " entries");
}

// The node that holds the batch-to-space's input in space at `shape`: data the
// reader holds at the same block (a folded convolution's result, a
// space-to-batch's padded input) as it is; any other input, laid back into the
// model's batches where it is held at another block, put in space under `name`.
// A block of 1s holds the input as it is.
std::string input_in_space(const Frame& frame, const Shape& block, const std::string& name, Shape& shape) {
  const TFLiteImporter& importer = frame.importer();
  const int32_t index = importer.input_index(frame.op(), 0);
  const SpaceBlock* held = frame.held_input(0);
  const size_t rank =
      held != nullptr ? held->block.size() : frame.graph().node(frame.input_name(0)).output_shape().size();
  if (rank != block.size() + 2) {
    raise_value_error(frame.layer() + " has a block of " + std::to_string(block.size()) + " entries over " +
                      importer.tensor_name(index) + " of " + std::to_string(rank) +
                      " dimensions; it needs one for each dimension between the batch and the channels");
  }
  if (held != nullptr && blocked_by(*held, block)) return importer.in_space(index, shape);
  std::string batched = frame.input_name(0);
  if (held != nullptr) {
    const auto laid = importer.laid_back(index);
    if (!laid) refuse_in_space(frame.layer(), "reads " + importer.tensor_name(index) + " at another block");
    batched = *laid;
  }
  shape = frame.graph().node(batched).output_shape();
  if (std::all_of(block.begin(), block.end(), [](int64_t b) { return b == 1; })) return batched;
  SpaceBlock wanted = space_to_batch_hold(shape.size(), block);
  wanted.awaits_convolution = false;
  const auto put = importer.put_in_space(batched, wanted, name);
  if (!put) refuse_batches(frame, importer.tensor_name(index), shape, block);
  shape = frame.graph().node(*put).output_shape();
  return *put;
}

// A model output that the node `x` passes on unchanged takes its name, unless
// that node is a model input or a tensor it carries is a model output too.
void name_model_output(const Frame& frame, std::string& x) {
  const TFLiteImporter& importer = frame.importer();
  if (!importer.output_names.contains(py::str(frame.name())) || importer.input_names.contains(py::str(x))) return;
  for (const auto& [key, value] : importer.tensor_map) {
    const py::str carried(importer.tensor_name(key.cast<int32_t>()));
    if (value.cast<std::string>() == x && importer.output_names.contains(carried)) return;
  }
  importer.rename_node(x, frame.name());
  x = frame.name();
}

// The data in space, cut by the crops when there are any. With none, the node
// in space carries the output, and takes its name where it is a model output.
void import_batch_to_space(const Frame& frame) {
  const auto block = known_operand(frame, 1);
  const auto crops = known_operand(frame, 2);
  if (!block || !crops) {
    frame.importer().say_not_supported(frame.op());
    return;
  }
  if (crops->size() != 2 * block->size()) {
    raise_value_error("Batch-to-space " + frame.name() + " needs two crops per block dimension");
  }
  require_block(frame, *block);
  if (std::any_of(crops->begin(), crops->end(), [](int64_t c) { return c < 0; })) {
    raise_value_error(frame.layer() + " has the crops " + shaping::shape_text(*crops) +
                      ": a crop cuts pixels off, so each must be 0 or more");
  }
  const bool uncropped = std::all_of(crops->begin(), crops->end(), [](int64_t c) { return c == 0; });
  const std::string name = uncropped ? frame.name() : frame.graph().unused_name(frame.name() + "_zq_in_space");
  if (!uncropped) frame.importer().show_made(name, frame.name());
  Shape shape;
  std::string x = input_in_space(frame, *block, name, shape);
  if (uncropped) {
    if (x != frame.name()) name_model_output(frame, x);
    frame.importer().map_tensor(frame.output_index(), x);
    return;
  }
  Shape begin(shape.size(), 0), end = shape;
  for (size_t a = 0; a < block->size(); ++a) {
    begin[1 + a] = (*crops)[2 * a];
    end[1 + a] = shape[1 + a] - (*crops)[2 * a + 1];
  }
  Shape cropped;
  for (size_t i = 0; i < shape.size(); ++i) cropped.push_back(end[i] - begin[i]);
  if (std::any_of(cropped.begin(), cropped.end(), [](int64_t d) { return d < 0; })) {
    const std::string input = frame.importer().tensor_name(frame.importer().input_index(frame.op(), 0));
    raise_value_error(frame.layer() + " has the crops " + shaping::shape_text(*crops) + ": they cut more than the " +
                      shaping::shape_text(shape) + " its input " + input + " of shape " +
                      shaping::shape_text(batched_shape(shape, space_to_batch_hold(shape.size(), *block)).value_or(shape)) +
                      " joins into");
  }
  frame.emit(shaping::slice_record(x, begin, end, nullptr, frame.datatype(), cropped), {x});
}

Shape transpose_conv_shape(const Frame& frame, const Record& shape_operand) {
  if (is_known(shape_operand)) return known_ints(shape_operand);
  frame.importer().say_calc_warning();
  return frame.tensor_shape();
}

// The output shape TFLite Micro computes a transposed convolution at: the one
// its output tensor states (it does not read the output_shape operand). Only
// the height and width may differ from the operand's `given`; a stated shape
// of another batch, channel count or rank is refused naming both.
Shape micro_output_shape(const Frame& frame, const Shape& given) {
  const Shape stated = frame.tensor_shape();
  if (stated.empty() || stated == given) return given;
  if (stated.size() != 4 || stated[0] != given[0] || stated[3] != given[3] || stated[1] < 1 || stated[2] < 1) {
    raise_value_error(frame.layer() + " states an output of " + shaping::shape_text(stated) +
                      " where its output_shape operand gives " + shaping::shape_text(given) +
                      "; LiteRT refuses the layer, and TFLite Micro computes the stated shape, which the reader "
                      "takes only when its height or width alone differ");
  }
  require_tensor_size(frame.layer(), stated);
  return stated;
}

std::string stated_shape_note(const Shape& given, const Shape& computed) {
  if (given == computed) return "";
  return ", and it states an output of " + shaping::shape_text(computed) + " where its output_shape operand gives " +
         shaping::shape_text(given);
}

void import_transpose_conv(const Frame& frame) {
  const std::string data = frame.input_name(2);
  const Shape in = frame.shape_of_rank(data, 4, "transposed convolution input");
  const std::string filter = frame.input_name(1);
  const Shape kernel = frame.shape_of_rank(filter, 4, "transposed convolution filter");
  const py::object datatype = frame.datatype();
  const Record shape_operand = frame.input(0);
  const auto bias = frame.optional_input_name(3);
  Shape out = transpose_conv_shape(frame, shape_operand);
  if (out.size() < 3) raise_value_error("A transposed convolution needs an output shape of four entries");
  require_tensor_size(frame.layer(), out);
  // The layer computes one output image per input image.
  if (out.size() == 4 && out[0] >= 0 && in[0] >= 0 && out[0] != in[0]) {
    raise_value_error("TRANSPOSE_CONV " + frame.name() + " has an output_shape of batch " + std::to_string(out[0]) +
                      ", but its input " + data + " holds a batch of " + std::to_string(in[0]));
  }

  const auto& options = frame.options<tflite::TransposeConvOptions>();
  const Shape stride{options.stride_h(), options.stride_w()};
  refuse_below(frame, "stride", stride);
  refuse_wide_stride(frame, stride);
  const bool same = options.padding() == tflite::Padding::SAME;
  if (const auto refused =
          transposed_sizes_refused(same, stride, {kernel[1], kernel[2]}, {in[1], in[2]}, {out[1], out[2]})) {
    const Shape computed = micro_output_shape(frame, out);
    frame.importer().say_transposed_sizes(frame.op(), frame.name(), *refused + stated_shape_note(out, computed));
    out = computed;
  }
  // The padding of the convolution over the output that this one transposes
  // (the extra unit after, never negative), as TFLite Micro takes it; where
  // LiteRT runs the layer, that convolution gives back the input's size.
  std::array<Span, 2> spans{};
  if (same) {
    for (size_t a = 0; a < 2; ++a) spans[a] = same_span(out[1 + a], kernel[1 + a], stride[a]);
  }

  py::dict record;
  record["op"] = "transpose_conv";
  record["input"] = data;
  record["filter"] = filter;
  record["dilation"] = widen(1, 1, 1);
  set_window(record, stride, spans);
  record["activation"] = frame.activation(static_cast<int>(options.fused_activation_function()));
  record["datatype"] = datatype;
  record["format"] = "nhwc";
  record["output_shape"] = out;
  Names operands{data, filter};
  if (bias) {
    const std::string added = layer_bias(frame, data, filter, *bias, kernel[0]);
    record["bias"] = added;
    operands.push_back(added);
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
