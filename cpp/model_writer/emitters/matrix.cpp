// Layers that multiply by a matrix: fully connected (dense, linear) with bias
// and fused activation, and the plain matrix product with its transpose marks.
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

template <Op type>
Offset fully_connected(const LayerCall& call) {
  const Emitter emitter(call);
  const py::object activation = emitter.node().get_or<py::object>("activation", py::str("linear"));
  const Offset params = emitter.params({emitter.data_param("activation", activation)});
  return emitter.layer(type, emitter.inputs(emitter.layers_of({"A", "B", "bias"})), params);
}

// A transposed operand is marked by the presence of its tensor, holding "true".
Offset matmul(const LayerCall& call) {
  const Emitter emitter(call);
  const bool transpose_a = is_set(emitter.node()["transposeA"]);
  const bool transpose_b = is_set(emitter.node()["transposeB"]);
  std::vector<Offset> params;
  const Offset a = transpose_a ? emitter.text_param("transpose_a", "true") : 0;
  if (transpose_b) params.push_back(emitter.text_param("transpose_b", "true"));
  if (transpose_a) params.push_back(a);
  const Offset params_vector = emitter.params(params);
  return emitter.layer(Op::matmul, emitter.inputs(emitter.layers_of({"A", "B"})), params_vector);
}

}  // namespace

void bind_matrix_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names,
                {{"dense", fully_connected<Op::dense>}, {"linear", fully_connected<Op::linear>}, {"matmul", matmul}});
}

}  // namespace zk
