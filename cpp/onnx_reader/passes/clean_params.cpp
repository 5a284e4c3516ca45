// Window parameters of convolutions and poolings get one entry per dimension
// of the node's layout.
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// `before` + the list + `after`, written in place of the key.
void widen(const Record& node, const char* key, const Shape& before, const Shape& after) {
  Shape widened = before;
  const Shape values = node.ints(key);
  widened.insert(widened.end(), values.begin(), values.end());
  widened.insert(widened.end(), after.begin(), after.end());
  node.set(key, widened);
}

}  // namespace

void ONNXImporter::clean_params() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    const std::string op = node.op();
    const std::string format = node.text("format");
    // Convolutions in any format other than nhwc take the channels-first layout, while pools
    // change only when their format is nhwc or nchw.
    const bool last = format == "nhwc";
    if (op == "conv" || op == "transpose_conv") {
      // Batch and channel entries pad by zero, so an nhwc head of {1,2} becomes {0,1,2,0} and an
      // nchw one becomes {0,0,1,2}.
      widen(node, "head", last ? Shape{0} : Shape{0, 0}, last ? Shape{0} : Shape{});
      widen(node, "tail", last ? Shape{0} : Shape{0, 0}, last ? Shape{0} : Shape{});
    } else if ((op == "avg_pool" || op == "max_pool") && (last || format == "nchw")) {
      // Window size and stride over batch and channels are 1, so an nchw size of {3,3} becomes
      // {1,1,3,3}.
      widen(node, "size", last ? Shape{1} : Shape{1, 1}, last ? Shape{1} : Shape{});
      widen(node, "stride", last ? Shape{1} : Shape{1, 1}, last ? Shape{1} : Shape{});
      // A pool that lacks either padding list leaves both of them unwidened.
      if (!node.has("head") || !node.has("tail")) continue;
      widen(node, "head", last ? Shape{0} : Shape{0, 0}, last ? Shape{0} : Shape{});
      widen(node, "tail", last ? Shape{0} : Shape{0, 0}, last ? Shape{0} : Shape{});
    }
  }
}

}  // namespace zk::onnx_reader
