// Layout tags flow from consumers to the producers they read: through input
// to an untagged producer (undoing a transpose's permutation on the way), and
// through x to a producer that already carries a tag.
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// The tag of a transpose's producer: letter A[i] of it is letter i of T.
std::string undone_by(const std::string& tag, const Shape& axes) {
  std::string undone = tag;
  for (size_t i = 0; i < tag.size() && i < axes.size(); ++i) {
    const auto at = static_cast<size_t>(axes[i]);
    if (at < undone.size()) undone[at] = tag[i];
  }
  return undone;
}

bool tagged(const Record& node) { return node.text("format") != "none"; }

}  // namespace

void ONNXImporter::back_propagate_format() {
  const Graph nodes = graph();
  const Names order = nodes.topological_order();
  for (auto it = order.rbegin(); it != order.rend(); ++it) {
    const Record node = nodes.node(*it);
    if (!tagged(node)) continue;
    const std::string tag = node.text("format");
    if (node.has("input")) {
      const Record producer = nodes.node(node.text("input"));
      if (tagged(producer)) continue;
      producer.set("format", node.op() == "transpose" ? undone_by(tag, node.ints("axes")) : tag);
    }
    if (node.has("x") && node.has("y") && tagged(nodes.node(node.text("x"))) && tagged(nodes.node(node.text("y")))) {
      continue;
    }
    if (!node.has("x")) continue;
    const Record x = nodes.node(node.text("x"));
    if (tagged(x)) x.set("format", tag);
  }
}

}  // namespace zk::onnx_reader
