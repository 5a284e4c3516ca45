// A fused activation on anything but a convolution becomes a node of its own
// that takes over the node's name, so consumers read the activated value.
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// This is appended to a split node's name, so the original computation keeps running under it
// while the activation takes the plain name.
constexpr const char* preact_suffix = "_preact_zq";

struct Split {
  std::string name, activation;
  py::object datatype;
  Shape output_shape;
};

}  // namespace

// Nodes are only collected while walking the graph, and the relabels and new nodes come once the
// walk is done. Convolutions keep their fused activation.
void TFLiteImporter::expand_activations() {
  const Graph nodes = graph();
  std::vector<Split> splits;
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    if (record.op() == "conv" || !record.has("activation")) continue;
    const std::string activation = record.text("activation");
    if (activation == "linear") continue;
    // Datatype and shape are taken before the record changes, and the activation node reports the
    // same ones.
    splits.push_back({name, activation, record["datatype"], record.output_shape()});
    record.set("activation", "linear");
  }
  for (const Split& split : splits) nodes.relabel(split.name, split.name + preact_suffix);
  for (const Split& split : splits) {
    const std::string preact = split.name + preact_suffix;
    py::dict attributes;
    attributes["op"] = split.activation;
    attributes["x"] = preact;
    attributes["datatype"] = split.datatype;
    attributes["output_shape"] = split.output_shape;
    const Record node = nodes.add_node(split.name, attributes);
    const Record moved = nodes.node(preact);
    if (moved.has("quant_scale")) {
      node.set("quant_scale", moved["quant_scale"]);
      node.set("zero_point", moved["zero_point"]);
      node.set("quant_axis", moved["quant_axis"]);
    }
    for (const std::string& consumer : nodes.successors(preact)) {
      nodes.remove_edge(preact, consumer);
      nodes.add_edge(split.name, consumer);
    }
    // This edge is added after the consumers move. Added before, the loop would find the new node
    // among the successors of preact and give it an edge to itself.
    nodes.add_edge(preact, split.name);
  }
}

}  // namespace zk::tflite_reader
