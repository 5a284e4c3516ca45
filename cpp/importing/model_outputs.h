// The check every reader makes before it imports: a model that names no output
// would convert to a file of no layers.
#pragma once

#include <string>

#include "core/python.h"

namespace zk::importing {

// ValueError "Model <source> has no outputs; there is nothing to convert" when
// `outputs` is empty; `source` names the file (or says the model came as bytes).
void require_outputs(const py::handle& outputs, const std::string& source);

}  // namespace zk::importing
