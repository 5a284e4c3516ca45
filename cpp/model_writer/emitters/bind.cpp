/*
 * Binds every family of layer emitters onto the exporter class in a fixed order; each family adds
 * its own export_<op> methods and records them in names.
 */
#include "model_writer/emitters/emitters.h"

namespace zk {

void bind_layer_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_elementwise_emitters(cls, names);
  bind_pooling_emitters(cls, names);
  bind_convolution_emitters(cls, names);
  bind_stored_emitters(cls, names);
  bind_matrix_emitters(cls, names);
  bind_batchnorm_concat_resize_emitters(cls, names);
  bind_reduction_emitters(cls, names);
  bind_shaping_emitters(cls, names);
}

}  // namespace zk
