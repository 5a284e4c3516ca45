// A clip between the constants 0 and 6 becomes relu6; one from 0 without an
// upper bound (infinity, as ONNX leaves it out), relu.
#include <limits>

#include "core/array.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

bool is_single_constant(const Record& bound, double value) {
  if (bound.op() != "constant" || bound.output_shape() != Shape{1}) return false;
  const py::object first = np_call("ravel", bound["np_tensor"])[py::int_(0)];
  return first.equal(py::float_(value));
}

// The activation that clips from 0 to `upper`, or none.
const char* activation_up_to(const Record& upper) {
  if (is_single_constant(upper, 6.0)) return "relu6";
  if (is_single_constant(upper, std::numeric_limits<double>::infinity())) return "relu";
  return nullptr;
}

}  // namespace

void ONNXImporter::clean_clip_to_relu6() {
  const Graph nodes = graph();
  for (const std::string& name : nodes.nodes()) {
    const Record clip = nodes.node(name);
    if (clip.op() != "clip") continue;
    const std::string lower = clip.text("min");
    const std::string upper = clip.text("max");
    if (!is_single_constant(nodes.node(lower), 0.0)) continue;
    const char* activation = activation_up_to(nodes.node(upper));
    if (activation == nullptr) continue;
    clip.set("op", activation);
    clip.set("x", clip["input"]);
    nodes.remove_edge(lower, name);
    nodes.remove_edge(upper, name);
    for (const char* key : {"input", "min", "max"}) clip.erase(key);
  }
}

}  // namespace zk::onnx_reader
