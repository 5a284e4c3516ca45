// An operand of an operator as every reader's handlers see it: the node that
// carries the tensor, its record, its output_shape and its known value.
#pragma once

#include <string>

#include "core/record.h"

namespace zk {

struct Operand {
  std::string name;
  Record node;
  Shape shape;

  bool known() const { return node.has("np_tensor"); }
  py::object value() const { return node["np_tensor"]; }
};

// The operand carried by the node `name` of `graph`.
Operand operand_of(const py::handle& graph, const std::string& name);

}  // namespace zk
