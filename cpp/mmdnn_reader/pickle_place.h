// Where the unpickler stood when a weight pickle failed, from its stack: the
// keys of the dictionaries it was filling.
#pragma once

#include <string>

#include "core/python.h"

namespace zk::mmdnn_reader {

// "layer 'conv1', weight 'weights'" (further keys as "entry 'k'"), or empty
// before the pickle reaches a layer. `unpickler` is a pickle._Unpickler.
std::string unpickler_place(const py::handle& unpickler);

}  // namespace zk::mmdnn_reader
