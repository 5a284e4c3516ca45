/*
 * Refuses imports that have no outputs, or whose outputs lack a node in the import graph, with the
 * model or output named in the error.
 */
#include "importing/model_outputs.h"

#include "core/errors.h"
#include "core/placed_errors.h"

namespace zk::importing {

void require_outputs(const py::handle& outputs, const std::string& source) {
  if (py::len(outputs) != 0) return;
  raise_value_error("Model " + source + " has no outputs; there is nothing to convert");
}

void require_output_nodes(const Graph& graph, const py::iterable& outputs) {
  for (const auto& output : outputs) {
    // The first missing output raises a placed KeyError for that output, and any outputs after it
    // go unchecked.
    if (graph.has(output)) continue;
    raise_placed_key_error(output,
                           "model output " + py::str(output).cast<std::string>() + " has no node in the import graph");
  }
}

}  // namespace zk::importing
