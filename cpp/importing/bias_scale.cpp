/*
 * Sets a bias node's quantisation fields and gives a bias a name of its own before it is changed.
 */
#include "importing/bias_scale.h"

#include "core/array.h"

namespace zk::importing {

void set_bias_scale(const Record& bias, const py::object& scale) {
  bias.set("quant_scale", scale);
  // One zero point per scale element, in the bias's own datatype.
  bias.set("zero_point", np_call("zeros", np_call("size", scale), py::arg("dtype") = bias["datatype"]));
  bias.set("quant_axis", 0);
}

std::string unshared_bias(const Graph& graph, const std::string& bias, const std::string& separator) {
  // With no outgoing edges the bias is returned as is; otherwise it is copied under the first
  // unused counter: with "b/1" taken and "/" as separator, "b/2".
  if (graph.out_degree(bias) == 0) return bias;
  int counter = 1;
  while (graph.has(bias + separator + std::to_string(counter))) ++counter;
  const std::string copy = bias + separator + std::to_string(counter);
  graph.copy_node(bias, copy);
  return copy;
}

}  // namespace zk::importing
