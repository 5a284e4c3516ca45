// Layers that reshape, normalise, cut or pad one input.
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// The target shape is the node's output shape, whatever its own `shape` holds.
Offset reshape(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset params = emitter.params({emitter.list_param("shape", emitter.node().output_shape())});
  return emitter.layer(Op::reshape, emitter.inputs(emitter.layers_of({"input"})), params);
}

Offset softmax(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset params = emitter.params({emitter.list_param("axes", emitter.node().ints("axes"))});
  return emitter.layer(Op::softmax, emitter.inputs(emitter.layers_of({"x"})), params);
}

// begin and end travel as "head" and "tail"; strides default to 1 per axis.
Offset slice(const LayerCall& call) {
  const Emitter emitter(call);
  const Record& node = emitter.node();
  const Shape axes = node.ints("axes");
  const Offset axes_param = emitter.list_param("axes", axes);
  const Offset head = emitter.list_param("head", node.ints("begin"));
  const Offset tail = emitter.list_param("tail", node.ints("end"));
  const Offset strides = emitter.list_param("strides", node.get_or("strides", Shape(axes.size(), 1)));
  const Offset params = emitter.params({axes_param, head, tail, strides});
  return emitter.layer(Op::slice, emitter.inputs(emitter.layers_of({"input"})), params);
}

// "fusible" is a presence marker: an empty shape and no data, whatever the record holds.
Offset pad(const LayerCall& call) {
  const Emitter emitter(call);
  const Record& node = emitter.node();
  std::vector<Offset> params{emitter.list_param("head", node.ints("head"))};
  params.push_back(emitter.list_param("tail", node.ints("tail")));
  params.push_back(emitter.data_param("value", node["value"]));
  if (node.has("fusible")) params.push_back(emitter.list_param("fusible", {}));
  const Offset params_vector = emitter.params(params);
  return emitter.layer(Op::pad, emitter.inputs(emitter.layers_of({"input"})), params_vector);
}

}  // namespace

void bind_shaping_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names, {{"reshape", reshape}, {"softmax", softmax}, {"slice", slice}, {"pad", pad}});
}

}  // namespace zk
