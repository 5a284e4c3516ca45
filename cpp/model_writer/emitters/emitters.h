// The layer emitters: one export_<op> method of the exporter per operation.
// Each family file binds its emitters and registers them for dispatch.
#pragma once

#include "model_writer/writer.h"

namespace zk {

void bind_layer_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);

void bind_elementwise_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_pooling_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_convolution_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_stored_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_matrix_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_batchnorm_concat_resize_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_reduction_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_shaping_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names);

}  // namespace zk
