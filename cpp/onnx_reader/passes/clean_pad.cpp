// A zero pad of height and width read only by a convolution becomes part of
// the convolution's own zero padding.
#include "core/graph_bulk.h"
#include "importing/padding.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// A four-dimensional channels-first pad that leaves batch and channels alone.
bool pads_height_and_width(const Shape& head, const Shape& tail) {
  return head.size() == 4 && tail.size() == 4 && head[0] == 0 && head[1] == 0 && tail[0] == 0 && tail[1] == 0;
}

}  // namespace

void ONNXImporter::clean_pad() {
  const Graph nodes = graph();
  Names folded;
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad" || output_names.contains(py::str(name))) continue;
    const Names consumers = nodes.successors(name);
    if (consumers.size() != 1) continue;
    const Record conv = nodes.node(consumers.front());
    // A transposed convolution's padding crops its result: no pad of its input folds into it.
    if (conv.op() != "conv" || !conv.has("input") || conv.text("input") != name) continue;
    const Shape head = pad.ints("head"), tail = pad.ints("tail");
    if (!pads_height_and_width(head, tail) || !importing::pads_with_zero(pad)) continue;
    Shape conv_head = conv.ints("head"), conv_tail = conv.ints("tail");
    for (size_t i = 0; i < 2; ++i) {
      conv_head[i] += head[i + 2];
      conv_tail[i] += tail[i + 2];
    }
    conv.set("head", conv_head);
    conv.set("tail", conv_tail);
    const std::string input = pad.text("input");
    conv.set("input", input);
    nodes.add_edge(input, consumers.front());
    folded.push_back(name);
  }
  remove_nodes(nodes, folded);
}

}  // namespace zk::onnx_reader
