// The integer bias of a quantized convolution or matrix product is added to the
// sum of input x filter products before it is rescaled, so it stands at input
// scale x filter scale (one per filter scale), whatever scale a file stores.
#pragma once

#include <string>

#include "core/graph.h"
#include "core/record.h"

namespace zk::importing {

// Gives `bias` the quantization of such a sum: `scale`, zero points of 0 in the
// bias's own element type, axis 0.
void set_bias_scale(const Record& bias, const py::object& scale);

// `bias`, or when it already feeds a node, a copy "<bias><separator><n>" of its
// own, so that each layer carries its own bias scale.
std::string unshared_bias(const Graph& graph, const std::string& bias, const std::string& separator = "_");

}  // namespace zk::importing
