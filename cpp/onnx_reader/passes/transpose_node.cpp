/*
 * Builds a transpose layer's record (op, input, axes, datatype, format, output shape) and adds it
 * to the graph under `name`; the caller must draw the edges.
 */
#include "onnx_reader/passes/transpose_node.h"

using namespace pybind11::literals;

namespace zk::onnx_reader {

Record add_transpose(const Graph& nodes, const std::string& name, const std::string& input, const Shape& axes,
                     const py::object& datatype, const std::string& format, const Shape& shape) {
  return nodes.add_node(name, py::dict("op"_a = "transpose", "input"_a = input, "axes"_a = axes, "datatype"_a = datatype,
                                       "format"_a = format, "output_shape"_a = shape));
}

}  // namespace zk::onnx_reader
