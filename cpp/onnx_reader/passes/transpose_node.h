// The transpose node the clean-up passes add between a producer and its readers.
#pragma once

#include <string>

#include "core/graph.h"

namespace zk::onnx_reader {

// Adds `name`, a transpose of `input` by `axes` giving `shape` in `format` (no edges).
Record add_transpose(const Graph& nodes, const std::string& name, const std::string& input, const Shape& axes,
                     const py::object& datatype, const std::string& format, const Shape& shape);

}  // namespace zk::onnx_reader
