#include "model_writer/bindings.h"

namespace zk {

void bind_svm_head(py::class_<ZorvaneExporter>&) {}

}  // namespace zk
