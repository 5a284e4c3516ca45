// Layers over a list of axes: the reductions and the transpose (shuffle).
#include <algorithm>

#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// The reduced dimensions never stay: the layer's shape tells the output's rank,
// so "keep_dims" is always 0. The axes are written sorted, from a copy: the
// caller's record keeps its own list.
template <Op type>
Offset reduction(const LayerCall& call) {
  const Emitter emitter(call);
  Shape axes = emitter.node().ints("axes");
  std::sort(axes.begin(), axes.end());
  const Offset axes_param = emitter.list_param("axes", axes);
  const Offset keep_dims = emitter.int_param("keep_dims", 0);
  const Offset params = emitter.params({keep_dims, axes_param});
  return emitter.layer(type, emitter.inputs(emitter.layers_of({"input"})), params);
}

Offset transpose(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset params = emitter.params({emitter.list_param("axes", emitter.node().ints("axes"))});
  return emitter.layer(Op::shuffle, emitter.inputs(emitter.layers_of({"input"})), params);
}

}  // namespace

void bind_reduction_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names,
                {{"max_reduce", reduction<Op::reduce_max>},
                 {"mean_reduce", reduction<Op::reduce_mean>},
                 {"min_reduce", reduction<Op::reduce_min>},
                 {"prod_reduce", reduction<Op::reduce_product>},
                 {"sum_reduce", reduction<Op::reduce_sum>},
                 {"transpose", transpose}});
}

}  // namespace zk
