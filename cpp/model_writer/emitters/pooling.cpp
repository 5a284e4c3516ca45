// Two-dimensional pooling layers. The kind of pooling travels as the text of
// the "pooling" parameter; both kinds share the layer type pool2d.
#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// Average pooling takes window lists of the output's rank: a list of another
// length gets a 1 at each end. Maximum pooling writes the lists as given.
Shape window(const Shape& list, size_t rank, bool widen) {
  if (!widen || list.size() == rank) return list;
  Shape widened{1};
  widened.insert(widened.end(), list.begin(), list.end());
  widened.push_back(1);
  return widened;
}

template <bool average>
Offset pool(const LayerCall& call) {
  const Emitter emitter(call);
  const Shape size = window(emitter.node().ints("size"), emitter.rank(), average);
  const Shape stride = window(emitter.node().ints("stride"), emitter.rank(), average);
  const Offset ksize = emitter.list_param("ksize", size);
  const Offset strides = emitter.list_param("strides", stride);
  std::vector<Offset> params{emitter.text_param("pooling", average ? "AVERAGE" : "MAXIMUM"), strides, ksize};
  emitter.add_pads(params);
  const Offset params_vector = emitter.params(params);
  return emitter.layer(Op::pool2d, emitter.inputs(emitter.layers_of({"input"})), params_vector);
}

}  // namespace

void bind_pooling_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_emitters(cls, names, {{"avg_pool", pool<true>}, {"max_pool", pool<false>}});
}

}  // namespace zk
