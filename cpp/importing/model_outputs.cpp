#include "importing/model_outputs.h"

#include "core/errors.h"

namespace zk::importing {

void require_outputs(const py::handle& outputs, const std::string& source) {
  if (py::len(outputs) != 0) return;
  raise_value_error("Model " + source + " has no outputs; there is nothing to convert");
}

}  // namespace zk::importing
