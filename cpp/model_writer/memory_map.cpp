#include "model_writer/bindings.h"

namespace zk {

void bind_memory_planner(py::class_<ZorvaneExporter>&) {}

}  // namespace zk
