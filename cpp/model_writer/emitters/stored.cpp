// Layers of stored tensors (constants and variables, whose data the graph
// object's tensor_dict holds) and the layers that write their own tables:
// copies and cuDNN-style GRUs.
#include "core/array.h"
#include "model_writer/element_types.h"
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// The file carries no float64 data: such constants are written as float32,
// converted on a copy so the caller's tensor_dict keeps its values.
py::object constant_data(const LayerCall& call) {
  py::object stored = stored_array(call);
  if (dtype_name(stored) == "float64") return float32_copy(stored, "Constant " + call.name);
  return stored;
}

bool has_nonzero(const Record& node, const char* key) {
  return node.has(key) && !node[key].equal(py::int_(0));
}

Offset constant(const LayerCall& call) {
  const Emitter emitter(call, Emitter::Naming::own);
  const py::object data = constant_data(call);
  const Offset params = emitter.params({emitter.data_param("data", data)});
  const QuantVectors quant = quant_vectors(emitter.builder(), emitter.node());
  LayerTable layer(emitter.builder());
  layer.type(Op::constant).name(emitter.name()).shape(emitter.shape());
  layer.datatype(dtype_flag_named(dtype_name(data))).params(params);
  if (has_nonzero(emitter.node(), "panel")) layer.panel_size(emitter.node().get<int64_t>("panel"));
  if (quant.scale != 0) layer.scale(quant.scale).zero(quant.zero);
  if (emitter.node().has("quant_axis")) layer.axis(emitter.node().get<int64_t>("quant_axis"));
  return layer.end();
}

Offset variable(const LayerCall& call) {
  const Emitter emitter(call, Emitter::Naming::own);
  const Offset params = emitter.params({emitter.data_param("data", stored_array(call))});
  return emitter.layer(Op::variable, 0, params);
}

// Type, name, shape, inputs and the record's block; nothing else of the record.
Offset plain_layer(const Emitter& emitter, Op op, Offset inputs) {
  LayerTable layer(emitter.builder());
  layer.type(op).name(emitter.name()).shape(emitter.shape()).inputs(inputs);
  if (emitter.node().has("block")) layer.block(emitter.node().get<int64_t>("block"));
  return layer.end();
}

// The target's layer comes first: the copy writes the source's output into it.
Offset copy(const LayerCall& call) {
  const Emitter emitter(call);
  const uint32_t source = emitter.layer_of("input");
  const uint32_t target = emitter.layer_of("target");
  return plain_layer(emitter, Op::copy, emitter.inputs({target, source}));
}

Offset cudnn_gru(const LayerCall& call) {
  const Emitter emitter(call);
  const auto indices = emitter.layers_of({"input", "h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh"});
  return plain_layer(emitter, Op::gru, emitter.inputs(indices));
}

}  // namespace

void bind_stored_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names,
                {{"constant", constant}, {"variable", variable}, {"copy", copy}, {"cudnn_gru", cudnn_gru}});
}

}  // namespace zk
