// A zero pad of the spatial dimensions before its one convolution becomes the
// convolution's own padding.
#include "core/array.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool is_convolution(const Record& node) { return node.op() == "conv" || node.op() == "transpose_conv"; }

// A convolution pads with zeros and only spatially: another fill value, a pad
// of batch or channels, or a pad of other than four dimensions must stay a pad.
bool folds_into_convolution(const Record& pad) {
  const Shape head = pad.ints("head");
  const Shape tail = pad.ints("tail");
  if (head.size() != 4 || tail.size() != 4 || head[0] || head[1] || tail[0] || tail[1]) return false;
  if (!pad.has("value")) return true;
  const py::object value = pad["value"];
  return value.is_none() || !truthy(np_call("any", value));
}

void add_entry(const Record& node, const char* key, size_t position, int64_t amount) {
  Shape values = node.ints(key);
  values.at(position) += amount;
  const py::list stored = node[key];
  stored[position] = py::int_(values[position]);
}

}  // namespace

void ONNXImporter::clean_pad() {
  const Graph nodes = graph();
  Names folded;
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad") continue;
    const Names consumers = nodes.successors(name);
    if (consumers.size() != 1) continue;
    const Record conv = nodes.node(consumers.front());
    if (!is_convolution(conv) || !folds_into_convolution(pad)) continue;
    const Shape head = pad.ints("head");
    const Shape tail = pad.ints("tail");
    add_entry(conv, "head", 0, head[2]);
    add_entry(conv, "head", 1, head[3]);
    add_entry(conv, "tail", 0, tail[2]);
    add_entry(conv, "tail", 1, tail[3]);
    conv.set("input", pad["input"]);
    nodes.add_edge(pad.text("input"), consumers.front());
    folded.push_back(name);
  }
  for (const std::string& name : folded) nodes.remove_node(name);
}

}  // namespace zk::onnx_reader
