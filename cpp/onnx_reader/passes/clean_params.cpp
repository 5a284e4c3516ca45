// Window parameters of convolutions and poolings get one entry per dimension
// of the node's layout.
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// Channels-last puts the list between batch and channels, channels-first after them.
Shape widened(const Shape& spatial, bool channels_last, int64_t fill) {
  Shape wide = channels_last ? Shape{fill} : Shape{fill, fill};
  wide.insert(wide.end(), spatial.begin(), spatial.end());
  if (channels_last) wide.push_back(fill);
  return wide;
}

void widen(const Record& node, const char* key, bool channels_last, int64_t fill) {
  node.set(key, widened(node.ints(key), channels_last, fill));
}

}  // namespace

void ONNXImporter::clean_params() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    const std::string op = node.op();
    if (op == "conv" || op == "transpose_conv") {
      const bool channels_last = node.text("format") == "nhwc";
      widen(node, "head", channels_last, 0);
      widen(node, "tail", channels_last, 0);
      continue;
    }
    if (op != "avg_pool" && op != "max_pool") continue;
    const std::string tag = node.text("format");
    if (tag != "nhwc" && tag != "nchw") continue;
    const bool channels_last = tag == "nhwc";
    widen(node, "size", channels_last, 1);
    widen(node, "stride", channels_last, 1);
    if (!node.has("head") || !node.has("tail")) continue;
    widen(node, "head", channels_last, 0);
    widen(node, "tail", channels_last, 0);
  }
}

}  // namespace zk::onnx_reader
