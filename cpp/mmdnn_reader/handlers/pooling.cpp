// Max and average pooling over a channels-last input.
#include <cmath>

#include "core/errors.h"
#include "core/say.h"
#include "mmdnn_reader/frame.h"
#include "mmdnn_reader/handlers/window_attributes.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Returns at once for a 4-D input. For any other rank it prints a line and then reports a shape
// failure for this node.
void require_4d(const OpFrame& frame, const Record& producer, const std::string& input) {
  if (producer.output_shape().size() == 4) return;
  say("Input to AvgPool is not 4D");
  frame.shape_failure(frame.name(), {input}, "its input " + with_shape(input, producer.output_shape()) + " is not 4-D");
}

// Dilation is always 1 on all four axes, and the node gets one edge, from the input.
void add_pool(const OpFrame& frame, const char* op, const std::string& input, const py::object& size,
              const py::object& stride, const py::object& head, const py::object& tail, const py::object& shape) {
  frame.add(frame.name(),
            py::dict("op"_a = op, "input"_a = input, "size"_a = size, "stride"_a = stride,
                     "dilation"_a = Shape{1, 1, 1, 1}, "head"_a = head, "tail"_a = tail, "output_shape"_a = shape),
            {input});
}

void import_Pool(const OpFrame& frame) {
  const std::string kind = frame.text("pooling_type");
  // The kind is checked before anything else is read, so an unknown kind fails even when the input
  // is valid.
  if (kind != "MAX" && kind != "AVG") raise_attribute_error("Unknown Pooling type");
  const auto [input, producer] = frame.producer(0);
  const bool global = frame.flag("global_pooling");
  Shape size;
  if (global) {
    const Shape in = producer.output_shape();
    // A global window covers the whole spatial extent of a channels-last input. [N, 7, 7, C] gives
    // a size of [1, 7, 7, 1].
    size = {1, in.at(1), in.at(2), 1};
  }
  require_4d(frame, producer, input);
  const Shape pads = window_list(frame, "pads", {0, 8});
  const Shape stride = window_steps(frame, "strides", {4});
  if (!global) {
    // Only a non-global pool reads kernel_shape, and only it has the recorded output checked
    // against the spatial kernel, strides and pads.
    size = window_list(frame, "kernel_shape", {4});
    require_stated_output(frame, producer, {spatial(size), spatial(stride), pads}, true,
                          "kernel_shape, strides and pads");
  }
  // The output shape is the recorded one from the frame, not recomputed. The pads list is split
  // into its leading and trailing halves.
  add_pool(frame, kind == "MAX" ? "max_pool" : "avg_pool", input, py::cast(size), py::cast(stride),
           py::cast(leading(pads)), py::cast(trailing(pads)), py::cast(frame.output_shape()));
}

// Output sizes and (leading, trailing) pads of the two spatial axes under the
// padding mode: "SAME" pads to ceil(in / stride), the extra element after;
// anything else is "VALID".
py::tuple calc_hw_shape(const Shape& in, const Shape& window, const Shape& dilation, const Shape& stride,
                        const py::bytes& padding) {
  const bool same = std::string(padding) == "SAME";
  py::list sizes, pads;
  for (size_t axis = 0; axis < 2; ++axis) {
    // This is the extent the dilated window covers. A window of 3 with dilation 2 spans (3 - 1) *
    // 2 + 1 = 5.
    const int64_t span = (window.at(axis) - 1) * dilation.at(axis) + 1;
    // The stride is checked before it is used as a divisor.
    if (stride.at(axis) < 1) raise_value_error("Pooling strides must be at least 1");
    if (same) {
      const int64_t out = (in.at(axis) + stride[axis] - 1) / stride[axis];
      // Take in = 7, stride = 2, span = 3: out = 4 and total = 3 * 2 + 3 - 7 = 2, giving pads (1,
      // 1). With in = 6: out = 3 and total = 1, giving (0, 1).
      const int64_t total = std::max<int64_t>(0, (out - 1) * stride[axis] + span - in[axis]);
      sizes.append(out);
      pads.append(py::make_tuple(total / 2, total - total / 2));
    } else {
      // For VALID, in = 7, span = 3 and stride = 2 give (7 - 3) / 2 + 1 = 3, with no pads.
      sizes.append(std::max<int64_t>(0, (in.at(axis) - span) / stride[axis] + 1));
      pads.append(py::make_tuple(0, 0));
    }
  }
  return py::make_tuple(sizes, pads);
}

// Only the pooled values are imported; no node stands for the argmax output.
void import_MaxPoolWithArgmax(const OpFrame& frame) {
  const py::bytes padding = frame.bytes("padding");
  const auto [input, producer] = frame.producer(0);
  require_4d(frame, producer, input);
  const Shape size = window_list(frame, "ksize", {4});
  const Shape stride = window_list(frame, "strides", {4});
  const Shape in = producer.output_shape();
  // The call goes through the Python attribute of self, so a Python override of calc_hw_shape is
  // the one used. Only the H and W entries of the input, window and strides are passed, with
  // dilation 1.
  const py::tuple result = frame.self().attr("calc_hw_shape")(Shape{in[1], in[2]}, Shape{size.at(1), size.at(2)},
                                                              Shape{1, 1}, Shape{stride.at(1), stride.at(2)}, padding);
  // The result is checked because it comes back from Python.
  if (py::len(result) != 2) raise_value_error("calc_hw_shape must give output sizes and pads");
  const Shape out = result[0].cast<Shape>();
  const py::object spatial_pads = result[1];
  // The leading 0 is the batch entry and the 0s pushed after the loop are the channel entry.
  // Together with the two spatial pairs they make four entries.
  Shape head{0}, tail{0};
  for (const auto& pair : spatial_pads) {
    head.push_back(integer_at(pair, 0));
    tail.push_back(integer_at(pair, 1));
  }
  head.push_back(0);
  tail.push_back(0);
  // Batch and channels come from the input; height and width come from calc_hw_shape.
  add_pool(frame, "max_pool", input, py::cast(size), py::cast(stride), py::cast(head), py::cast(tail),
           py::cast(Shape{in[0], out.at(0), out.at(1), in[3]}));
}

}  // namespace

void bind_pooling_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Pool", &import_Pool}, {"import_MaxPoolWithArgmax", &import_MaxPoolWithArgmax}});
  // calc_hw_shape is also exposed as an importer method with keyword arguments. The importer
  // instance is ignored.
  cls.def("calc_hw_shape", [](const MMdnnImporter&, const Shape& in, const Shape& window, const Shape& dilation,
                              const Shape& stride, const py::bytes& padding) {
    return calc_hw_shape(in, window, dilation, stride, padding);
  }, py::arg("input_hw"), py::arg("window"), py::arg("dilation"), py::arg("stride"), py::arg("padding"));
}

}  // namespace zk::mmdnn_reader
