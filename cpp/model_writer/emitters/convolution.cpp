// Convolution and transposed-convolution layers: data, filter and an optional
// bias as inputs; activation, windows and pads as parameters.
#include "core/errors.h"
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// A stride or dilation list of the output's rank is written as given; any other
// list as [1, first, second, 1], its two entries made integers.
Shape spatial_window(const Emitter& emitter, const char* key) {
  const py::object list = emitter.node()[key];
  if (py::len(list) == emitter.rank()) return emitter.node().ints(key);
  if (py::len(list) < 2) {
    raise_index_error("Node " + emitter.call().name + ": its " + key + " " + py::str(list).cast<std::string>() +
                      " has neither the output's " + std::to_string(emitter.rank()) + " entries nor two spatial ones");
  }
  return {1, to_int(list[py::int_(0)]), to_int(list[py::int_(1)]), 1};
}

Offset activation(const Emitter& emitter) {
  if (emitter.node().has("activation")) return emitter.data_param("activation", emitter.node()["activation"]);
  return emitter.text_param("activation", "linear");
}

// [input, filter, bias], or [input, filter] when the record names no bias: no
// key, or a value that is no node name (readers mark a missing bias with a
// number, None or an empty text). A bias node without a layer is an error like
// any other operand's.
Offset conv_inputs(const Emitter& emitter) {
  std::vector<uint32_t> indices = emitter.layers_of({"input", "filter"});
  const py::object bias = emitter.node().get_or<py::object>("bias", py::none());
  if (PyUnicode_Check(bias.ptr()) && PyUnicode_GetLength(bias.ptr()) > 0) {
    indices.push_back(layer_index(emitter.call().layers, bias));
  }
  return emitter.inputs(indices);
}

Offset conv(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset dilations = emitter.list_param("dilations", spatial_window(emitter, "dilation"));
  const Offset strides = emitter.list_param("strides", spatial_window(emitter, "stride"));
  const Offset groups = emitter.data_param("groups", py::make_tuple(emitter.node()["groups"]));
  std::vector<Offset> params{activation(emitter), groups, dilations, strides};
  emitter.add_pads(params);
  const Offset params_vector = emitter.params(params);
  return emitter.layer(Op::conv2d, conv_inputs(emitter), params_vector);
}

Offset transpose_conv(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset strides = emitter.list_param("strides", spatial_window(emitter, "stride"));
  std::vector<Offset> params{activation(emitter), strides};
  emitter.add_pads(params);
  const Offset params_vector = emitter.params(params);
  return emitter.layer(Op::deconv2d, conv_inputs(emitter), params_vector);
}

}  // namespace

void bind_convolution_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names, {{"conv", conv}, {"transpose_conv", transpose_conv}});
}

}  // namespace zk
