#include "model_writer/emitters/emitters.h"

namespace zk {

void bind_layer_emitters(py::class_<ZorvaneExporter>& /*cls*/, HandlerNames& /*names*/) {}

}  // namespace zk
