// The layer emitters: one export_<op> method of the exporter per operation.
#pragma once

#include "model_writer/writer.h"

namespace zk {

void bind_layer_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);

}  // namespace zk
