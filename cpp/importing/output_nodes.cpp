/*
 * Walks `outputs` in order and raises KeyError at the first name that graph.has rejects. An empty
 * `outputs` passes.
 */
#include "importing/output_nodes.h"

#include "core/errors.h"

namespace zk::importing {

void require_output_nodes(const Graph& graph, const py::iterable& outputs) {
  for (const auto& output : outputs) {
    if (graph.has(output)) continue;
    raise_key_error(output, "model output " + py::str(output).cast<std::string>() + " has no node in the import graph");
  }
}

}  // namespace zk::importing
