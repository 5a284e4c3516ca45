// Batch normalization (six operand tensors), concatenation along an axis and
// spatial resizing.
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// epsilon names a node like the statistics do: it is an input, not a parameter.
Offset batch_normalization(const LayerCall& call) {
  const Emitter emitter(call);
  const auto indices = emitter.layers_of({"input", "mean", "variance", "offset", "scale", "epsilon"});
  return emitter.layer(Op::batchnorm, emitter.inputs(indices));
}

Offset concat(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset params = emitter.params({emitter.int_param("axis", to_int(emitter.node()["axis"]))});
  return emitter.layer(Op::concat, emitter.inputs(emitter.layers_of_list("values")), params);
}

Offset resize(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset inputs = emitter.inputs(emitter.layers_of({"input"}));
  const Offset mode = emitter.int_param("mode", to_int(emitter.node()["mode"]));
  const Offset corners = emitter.int_param("align_corners", is_set(emitter.node()["align_corners"]));
  const Offset centers = emitter.int_param("half_pixel_centers", is_set(emitter.node()["half_pixel_centers"]));
  return emitter.layer(Op::resize, inputs, emitter.params({mode, corners, centers}));
}

}  // namespace

void bind_batchnorm_concat_resize_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names, {{"batch_normalization", batch_normalization}, {"concat", concat}, {"resize", resize}});
}

}  // namespace zk
