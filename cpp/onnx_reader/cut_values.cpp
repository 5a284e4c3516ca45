// Values a node needs known when converting (a shape, axes, indices, pads, a
// zero point) that come from a tensor the cut feeds at run time: the refusal
// names the cut tensor, whatever the node would have said of the value.
#include <unordered_set>
#include <vector>

#include "core/errors.h"
#include "core/escape.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

std::string requested_input(const std::string& name) {
  return "Tensor " + kept_short(name) + ", requested as an input by subgraph_names, ";
}

}  // namespace

std::optional<std::string> ONNXImporter::cut_input_behind(const std::string& name) const {
  if (!trimmed_.inputs_cut || trim_input_names.is_none()) return std::nullopt;
  const Graph nodes = graph();
  std::vector<std::string> stack{name};
  std::unordered_set<std::string> seen{name};
  while (!stack.empty()) {
    const std::string tensor = stack.back();
    stack.pop_back();
    if (!nodes.has(tensor)) continue;
    if (trim_input_names.contains(py::str(tensor))) return tensor;
    for (const std::string& before : nodes.predecessors(tensor)) {
      if (seen.insert(before).second) stack.push_back(before);
    }
  }
  return std::nullopt;
}

void ONNXImporter::refuse_cut_value(const std::string& name, const std::string& role,
                                    const std::string& reader) const {
  const auto cut = cut_input_behind(name);
  if (!cut) return;
  const std::string gives = *cut == name ? "is " : "computes " + kept_short(name) + ", ";
  raise_value_error(requested_input(*cut) + gives + "the " + role + " of " + reader +
                    ", which converting needs known: cut the model elsewhere");
}

void ONNXImporter::refuse_listed_without_node() const {
  const Graph nodes = graph();
  for (const auto& listed : input_names) {
    const std::string name = py::str(listed);
    if (nodes.has(name)) continue;
    const bool requested = !trim_input_names.is_none() && trim_input_names.contains(listed);
    const std::string input = requested ? requested_input(name) : "Input " + kept_short(name) + " ";
    raise_value_error(input + "has no layer in the imported graph: the nodes that read it need only its shape or " +
                      "a value known when converting, or the import folded it away; cut the model elsewhere");
  }
}

}  // namespace zk::onnx_reader
