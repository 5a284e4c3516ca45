/*
 * Looks up the named node through a Graph view borrowed over `graph`, and fills the shape from
 * that node's output_shape.
 */
#include "importing/operand.h"

#include "core/graph.h"

namespace zk {

Operand operand_of(const py::handle& graph, const std::string& name) {
  Operand found{name, Graph(py::reinterpret_borrow<py::object>(graph)).node(name), {}};
  found.shape = found.node.output_shape();
  return found;
}

}  // namespace zk
