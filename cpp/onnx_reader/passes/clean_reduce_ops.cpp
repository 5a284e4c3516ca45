// A mean reduction that keeps the reduced dimensions becomes a reduction that
// drops them, followed by a reshape back to the kept shape under its name.
#include <algorithm>

#include "core/python.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

using namespace pybind11::literals;

Shape without_axes(Shape shape, Shape axes) {
  std::sort(axes.rbegin(), axes.rend());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  for (const int64_t axis : axes) {
    if (axis >= 0 && static_cast<size_t>(axis) < shape.size()) shape.erase(shape.begin() + axis);
  }
  return shape;
}

void split_off_reshape(const Graph& nodes, const std::string& name) {
  const std::string reduction = name + "_mean_reduction_zq";
  const Names consumers = nodes.successors(name);
  nodes.relabel(name, reduction);
  const Record record = nodes.node(reduction);
  const Shape kept = record.output_shape();
  nodes.add_node(name, py::dict("op"_a = "reshape", "input"_a = reduction, "datatype"_a = record["datatype"],
                                "format"_a = record["format"], "output_shape"_a = kept));
  record.set("output_shape", without_axes(kept, record.ints("axes")));
  record.erase("keep_dims");
  record.set("format", "none");
  for (const std::string& consumer : consumers) {
    nodes.remove_edge(reduction, consumer);
    nodes.add_edge(name, consumer);
  }
  nodes.add_edge(reduction, name);
}

// Rewrites the first keep-dims reduction; true when there was one.
bool split_first(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    if (record.op() != "mean_reduce" || !record.has("keep_dims")) continue;
    if (!truthy(record["keep_dims"])) {
      record.erase("keep_dims");
      continue;
    }
    split_off_reshape(nodes, name);
    return true;
  }
  return false;
}

}  // namespace

void ONNXImporter::clean_reduce_ops() {
  const Graph nodes = graph();
  while (split_first(nodes)) {
  }
}

}  // namespace zk::onnx_reader
