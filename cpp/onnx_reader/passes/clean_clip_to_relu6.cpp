// A clip between the constants 0 and 6 becomes relu6.
#include "core/array.h"
#include "importing/known_values.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool constant_one_of(const Record& bound, double value) {
  if (bound.op() != "constant" || bound.output_shape() != Shape{1}) return false;
  return importing::first_entry(bound["np_tensor"]).cast<double>() == value;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record clip = nodes.node(name);
    if (clip.op() != "clip") continue;
    const std::string low = clip.text("min"), high = clip.text("max");
    if (!constant_one_of(nodes.node(low), 0.0) || !constant_one_of(nodes.node(high), 6.0)) continue;
    clip.set("op", "relu6");
    clip.set("x", clip["input"]);
    const std::string input = clip.text("input");
    for (const std::string& bound : {low, high}) {
      if (bound != input && nodes.has_edge(bound, name)) nodes.remove_edge(bound, name);
    }
    for (const char* key : {"input", "min", "max"}) clip.erase(key);
  }
}

}  // namespace zk::onnx_reader
