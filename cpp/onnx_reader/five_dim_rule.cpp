#include "core/array.h"
#include "core/errors.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

void raise_five_dim_error(const std::string& name) {
  raise_value_error("Unable to handle, 5-dim layer " + name + ", please trim the model before this node.");
}

void apply_five_dim_rule(const Record& node, const std::string& name) {
  const Shape shape = node.output_shape();
  if (shape.size() <= 4) return;
  if (shape.front() != 1) raise_five_dim_error(name);
  const Shape new_shape(shape.begin() + 1, shape.end());
  node.set("base_shape", shape);
  node.set("output_shape", new_shape);
  if (node.has("np_tensor")) node.set("np_tensor", np_call("copy", reshape(node["np_tensor"], new_shape)));
}

}  // namespace zk::onnx_reader
