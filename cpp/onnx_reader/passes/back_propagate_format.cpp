// Layout tags flow from consumers to the producers the handlers left untagged.
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

std::string format_of(const Record& node) { return node.text("format"); }

// The tag a transpose's producer has: letter axes[i] of it is letter i of the transpose's.
std::string undone_by_transpose(const Record& transpose) {
  const std::string format = format_of(transpose);
  const Shape axes = transpose.ints("axes");
  std::string undone = format;
  for (size_t i = 0; i < format.size() && i < axes.size(); ++i) {
    if (axes[i] >= 0 && static_cast<size_t>(axes[i]) < undone.size()) undone[static_cast<size_t>(axes[i])] = format[i];
  }
  return undone;
}

}  // namespace

void ONNXImporter::back_propagate_format() {
  const Graph nodes = graph();
  Names order = nodes.topological_order();
  for (auto name = order.rbegin(); name != order.rend(); ++name) {
    const Record node = nodes.node(*name);
    if (format_of(node) == "none") continue;
    if (node.has("input")) {
      const Record producer = nodes.node(node.text("input"));
      if (format_of(producer) != "none") continue;
      producer.set("format", node.op() == "transpose" ? undone_by_transpose(node) : format_of(node));
    }
    if (node.has("x") && node.has("y") && format_of(nodes.node(node.text("x"))) != "none" &&
        format_of(nodes.node(node.text("y"))) != "none") {
      continue;
    }
    if (!node.has("x")) continue;
    const Record x = nodes.node(node.text("x"));
    if (format_of(x) != "none") x.set("format", format_of(node));
  }
}

}  // namespace zk::onnx_reader
