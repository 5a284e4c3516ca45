// String values have no place in a KFM file: one that only dead nodes read
// goes with them, one that leads to a model output is refused.
#include <optional>
#include <unordered_set>

#include "core/array.h"
#include "importing/listed_names.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {
namespace {

// `name` and every tensor computed from it, or nothing when one of them is a
// model output.
std::optional<Names> dead_from(const Graph& tensors, const std::string& name, const importing::ListedNames& outputs) {
  Names reached{name};
  std::unordered_set<std::string> seen{name};
  for (size_t i = 0; i < reached.size(); ++i) {
    if (outputs.contains(reached[i])) return std::nullopt;
    for (std::string& next : tensors.successors(reached[i])) {
      if (seen.insert(next).second) reached.push_back(std::move(next));
    }
  }
  return reached;
}

}  // namespace

// Asked once the tensor graph is built, when the outputs are known.
const importing::ListedNames& ONNXImporter::listed_outputs() const {
  if (!listed_outputs_) listed_outputs_.emplace(output_names);
  return *listed_outputs_;
}

// Before the walk (a handler called on its own) no tensor is known to be dead.
bool ONNXImporter::drops_strings(const py::handle& datatype, const std::string& name) const {
  if (dtype_name(datatype) != "object") return false;
  const Graph tensors(import_nxgraph);
  const auto dead = tensors.has(name) ? dead_from(tensors, name, listed_outputs()) : std::nullopt;
  if (dead) {
    for (const std::string& tensor : *dead) tensors.remove_node(tensor);
    return true;
  }
  refuse_object_data(datatype, line_name(name));
  return true;
}

}  // namespace zk::onnx_reader
