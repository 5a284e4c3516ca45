// Each file of the model writer ends in one function that binds its methods.
#pragma once

#include "core/handlers.h"
#include "model_writer/writer.h"

namespace zk {

// "<field> <number> does not fit <type>": a number past a model file's field.
inline std::string does_not_fit(const std::string& field, int64_t number, const char* type) {
  return field + " " + std::to_string(number) + " does not fit " + type;
}

py::object make_better_builder(py::module_& module);
void bind_exporter(py::class_<ZorvaneExporter>& cls, const HandlerNames& names);
void bind_tensor_writer(py::class_<ZorvaneExporter>& cls);
void bind_layer_writer(py::class_<ZorvaneExporter>& cls);
void bind_input_layers(py::class_<ZorvaneExporter>& cls, HandlerNames& names);
void bind_model_checks(py::class_<ZorvaneExporter>& cls);
// check_layer_shapes: each layer's stated shape against what its inputs give.
void bind_layer_shapes(py::class_<ZorvaneExporter>& cls);
// check_array_fit: ValueError naming the node or tensor whose filter, weight,
// bias, batch-normalization, scale or zero-point array does not fit its layer.
void bind_array_fit(py::class_<ZorvaneExporter>& cls);
void bind_memory_planner(py::class_<ZorvaneExporter>& cls);
void bind_svm_head(py::class_<ZorvaneExporter>& cls);
// read_label_file, the bounded read of the command's labels.
void bind_label_file(py::module_& module);

}  // namespace zk
