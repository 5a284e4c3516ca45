// A mean reduction that keeps the reduced dimensions becomes a reduction that
// drops them, followed by a reshape that restores them under the old name.
#include <algorithm>

#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool keeps_dims(const Record& node) { return truthy(node["keep_dims"]); }

// Axes are erased from highest to lowest with duplicates dropped, so no erasure shifts a later
// index, and negative or out-of-range axes are skipped; for example, shape {1,3,1,1} with axes
// {2,3} gives {1,3}.
Shape reduced_shape(Shape shape, Shape axes) {
  std::sort(axes.rbegin(), axes.rend());
  axes.erase(std::unique(axes.begin(), axes.end()), axes.end());
  for (const int64_t axis : axes) {
    if (axis >= 0 && static_cast<size_t>(axis) < shape.size()) shape.erase(shape.begin() + axis);
  }
  return shape;
}

void split_reduction(const Graph& nodes, const std::string& name) {
  const std::string reduction = name + "_mean_reduction_zq";
  // Consumers are read before the relabel, because afterwards they hang off the reduction's new
  // name.
  const Names consumers = nodes.successors(name);
  nodes.relabel(name, reduction);
  const Record mean = nodes.node(reduction);
  const Shape kept = mean.output_shape();
  py::dict record;
  record["op"] = "reshape";
  record["input"] = reduction;
  record["datatype"] = mean["datatype"];
  record["format"] = mean["format"];
  record["output_shape"] = kept;
  // The reshape takes the old name and the keep-dims shape, so readers keep naming their operand
  // as before.
  nodes.add_node(name, record);
  // The reduced shape comes from the kept shape, read before this overwrite.
  mean.set("output_shape", reduced_shape(kept, mean.ints("axes")));
  mean.erase("keep_dims");
  mean.set("format", "none");
  for (const std::string& consumer : consumers) {
    nodes.remove_edge(reduction, consumer);
    nodes.add_edge(name, consumer);
  }
  nodes.add_edge(reduction, name);
}

}  // namespace

void ONNXImporter::clean_reduce_ops() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    // A mean without keep_dims is left alone, and a false one only loses the key.
    if (node.op() != "mean_reduce" || !node.has("keep_dims")) continue;
    if (keeps_dims(node)) {
      split_reduction(nodes, name);
    } else {
      node.erase("keep_dims");
    }
  }
}

}  // namespace zk::onnx_reader
