// Convolution: a "conv" node with its filter and bias constants; a kernel
// dilation is spread into the filter, a pad node before an unpadded layer is
// absorbed into its head and tail.
#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/frame.h"
#include "mmdnn_reader/handlers/layer_weights.h"
#include "mmdnn_reader/handlers/window_attributes.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Also true for an empty list, so a node with no pads counts as unpadded.
bool all_zero(const Shape& values) {
  for (int64_t value : values) {
    if (value != 0) return false;
  }
  return true;
}

// Filter and bias come from the weight file when there is one: the filter must be rank 4, and the
// bias length must equal the filter's last axis. Otherwise they are random values in the node's
// kernel shape. After the stated output is checked against the kernel extent, strides and pads,
// the filter is registered and a single ungrouped "conv" node is added.
void import_Conv(const OpFrame& frame) {
  const std::string name = frame.name();
  const Shape output_shape = frame.output_shape();
  const bool use_bias = frame.flag("use_bias");
  py::object filter_values, bias_values;
  if (frame.importer().has_weights()) {
    const py::object entry = frame.layer_weights();
    filter_values = frame.weight(entry, "weights");
    check_weight_rank(name, "weights", filter_values, 4);
    if (use_bias) {
      // Example: a filter of [3,3,16,32] needs a bias of 32 values.
      bias_values = sized_weight(name, "bias", frame.weight(entry, "bias"), array_shape(filter_values).back());
    }
  } else {
    frame.say_random_weights();
    filter_values = frame.random_values(window_list(frame, "kernel_shape", {4}));
    // The random bias is [1, C], where C is axis 3 of the node's output shape.
    if (use_bias) bias_values = frame.random_values({1, output_shape.at(3)});
  }
  const Record producer = frame.input_record(0);
  std::string input = frame.input_name(0);
  const Shape pads = window_list(frame, "pads", {0, 8});
  const Shape stride = spatial(window_steps(frame, "strides", {4}));
  Shape dilation = spatial(window_steps(frame, "dilations", {0, 4}));
  // A node without dilations is treated as having a dilation of one on both spatial axes.
  if (dilation.empty()) dilation = {1, 1};
  const Shape kernel = array_shape(filter_values);
  // The dilated kernel extent is (k-1)*d+1, computed with overflow-checked arithmetic. Example: a
  // kernel of 3 with dilation 2 covers 5.
  const auto reach = [&](size_t axis) {
    return importing::checked_add(importing::checked_multiply(kernel[axis] - 1, dilation[axis]), 1);
  };
  const Shape extent{reach(0), reach(1)};
  require_stated_output(frame, producer, {extent, stride, pads}, false, "kernel, strides, dilations and pads");
  const std::string filter = name + "_filter";
  frame.importer().add_weight(filter, filter_values, name);
  py::object head = py::cast(leading(pads));
  py::object tail = py::cast(trailing(pads));
  // An IR node without `group` is an ordinary convolution.
  const int64_t group = frame.attr("group").attr("i").cast<int64_t>();
  // A group of 0 (no attribute) or 1 is an ordinary convolution; any other group raises.
  if (group != 1 && group != 0) {
    raise_assertion_error("Zorvane does not support grouped convolutions that are not depthwise.");
  }
  // The spread filter's bytes are charged to the import budget before pad_kernel builds it. The
  // filter node's tensor and both of its shape fields are then replaced, so later readers see the
  // spread size.
  if (dilation[0] != 1 || dilation[1] != 1) {
    // The spread filter already holds the dilation; the layer must not apply it again.
    const Record filter_record = frame.graph().node(filter);
    const py::object filter_array = filter_record["np_tensor"];
    frame.importer().budget.charge(
        importing::spread_kernel_bytes(array_shape(filter_array), dtype_itemsize(filter_array.attr("dtype")), 0, 1,
                                       dilation[0], dilation[1]),
        "Conv " + name + "'s filter spread for dilation " + importing::shape_text(dilation));
    const py::object spread =
        import("zorvane_kfm.mmdnn_reader").attr("pad_kernel")(filter_array, dilation[0], dilation[1]);
    filter_record.set("np_tensor", spread);
    filter_record.set("output_shape", py::cast(array_shape(spread)));
    filter_record.set("shape", py::cast(array_shape(spread)));
    dilation = {1, 1};
  }
  // When the conv has no pads of its own and its producer is a pad node, the conv takes the pad's
  // head and tail and reads the pad's input directly.
  if (all_zero(pads) && producer.has("op") && producer.op() == "pad") {
    const py::tuple pad = frame.importer().get_pad_input(producer);
    head = pad[0];
    tail = pad[1];
    input = pad[3].cast<std::string>();
  }
  // Without a bias, the node receives the number 0.0 instead of a constant's name.
  py::object bias = py::float_(0.0);
  if (use_bias) {
    frame.importer().add_weight(name + "_bias", bias_values, name);
    bias = py::str(name + "_bias");
  }
  frame.add(name,
            py::dict("op"_a = "conv", "input"_a = input, "filter"_a = filter, "stride"_a = stride,
                     "dilation"_a = dilation, "head"_a = head, "tail"_a = tail, "groups"_a = 1, "bias"_a = bias,
                     "output_shape"_a = output_shape),
            {input, filter});
}

}  // namespace

void bind_conv_handlers(ImporterClass& cls) { bind_handlers(cls, {{"import_Conv", &import_Conv}}); }

}  // namespace zk::mmdnn_reader
