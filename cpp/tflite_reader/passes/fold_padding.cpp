// A pad read by one convolution only becomes part of that convolution's
// padding, when the convolution's own zero padding gives the same result and
// the pad is not a model output itself.
#include "core/graph_bulk.h"
#include "importing/padding.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// The convolution pads height and width only: the pad must leave batch and
// channels alone and match the convolution's layout.
bool pads_spatially(const Shape& head, const Shape& tail, const Record& conv) {
  const size_t rank = head.size();
  if (rank < 2 || tail.size() != rank || conv.ints("head").size() != rank || conv.ints("tail").size() != rank) {
    return false;
  }
  return head.front() == 0 && head.back() == 0 && tail.front() == 0 && tail.back() == 0;
}

}  // namespace

void TFLiteImporter::fold_padding() {
  const Graph nodes = graph();
  Names folded;
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad" || output_names.contains(py::str(name))) continue;
    const Names consumers = nodes.successors(name);
    if (consumers.size() != 1) continue;
    const Record conv = nodes.node(consumers.front());
    if (conv.op() != "conv" || conv.text("input") != name) continue;
    const Shape head = pad.ints("head"), tail = pad.ints("tail");
    if (!pads_spatially(head, tail, conv) || !importing::pads_with_zero(pad)) continue;
    Shape conv_head = conv.ints("head"), conv_tail = conv.ints("tail");
    for (size_t i = 0; i < head.size(); ++i) {
      conv_head[i] += head[i];
      conv_tail[i] += tail[i];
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

}  // namespace zk::tflite_reader
