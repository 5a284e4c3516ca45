// Model inputs, stored tensors, copies and the element-wise layers.
#include <utility>

#include "core/array.h"
#include "kfm_reader/importer.h"

namespace kfm {
namespace {

void import_external(const KFMImporter& self, const LayerView& layer) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  py::dict keys;
  keys["op"] = "external";
  keys["shape"] = shape;
  keys["output_shape"] = shape;
  add_layer_node(self, name, keys, {});
}

// Constant and variable layers. Their data keeps the element type it is stored
// with: quantized constants hold int8 or uint8 data, not float32.
void import_stored(const KFMImporter& self, const LayerView& layer, const char* op) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const py::array data = layer.param(0).stored_data();
  py::dict keys;
  keys["op"] = op;
  keys["shape"] = shape;
  keys["np_tensor"] = data;
  keys["output_shape"] = shape;
  keys["dtype"] = zk::scalar_type(zk::dtype_name(data).c_str());
  add_layer_node(self, name, keys, {});
}

// Two operands; the second is `y`, or `scales` for a prelu slope.
void import_binary(const KFMImporter& self, const LayerView& layer, const char* op, const char* second) {
  add_operands_node(self, layer, op, {"x", second}, no_parameters);
}

void import_unary(const KFMImporter& self, const LayerView& layer, const char* op) {
  add_one_operand_node(self, layer, op, "x", no_parameters);
}

void import_add_n(const KFMImporter& self, const LayerView& layer) {
  add_listed_operands_node(self, layer, "add_n", no_parameters);
}

// The copy layer lists its target before its source.
void import_copy(const KFMImporter& self, const LayerView& layer) {
  add_operands_node(self, layer, "copy", {"target", "input"}, no_parameters);
}

void import_leaky_relu(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "leaky_relu", "x",
                       [&](py::dict& keys, const py::list&) { keys["alpha"] = layer.param(0).first_number(); });
}

// Parameters by position as the writer puts them: "beta", then "hard".
void import_swish(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "swish", "x", [&](py::dict& keys, const py::list&) {
    keys["beta"] = layer.param(0).first_number();
    keys["hard"] = layer.param(1).first_number();
  });
}

// The writer stores 0.0 for a node without an epsilon.
void import_rsqrt(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "rsqrt", "x", [&](py::dict& keys, const py::list&) {
    keys["epsilon"] = py::float_(layer.param(0).first_float(0.0));
  });
}

void import_softmax(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "softmax", "x",
                       [&](py::dict& keys, const py::list&) { keys["axes"] = layer.param(0).shape_list(); });
}

}  // namespace

void bind_data_and_elementwise(ImporterClass& cls) {
  bind_handler(cls, "external", &import_external);
  for (const char* op : {"constant", "variable"}) {
    bind_handler(cls, op, [op](const KFMImporter& self, const LayerView& layer) { import_stored(self, layer, op); });
  }
  for (const auto& [op, second] : {std::pair{"add", "y"}, {"sub", "y"}, {"mul", "y"}, {"div", "y"}, {"pow", "y"},
                                   {"prelu", "scales"}}) {
    bind_handler(cls, op, [op = op, second = second](const KFMImporter& self, const LayerView& layer) {
      import_binary(self, layer, op, second);
    });
  }
  for (const char* op : {"abs", "sqrt", "sigmoid", "tanh", "relu", "relu6", "dequant", "quant", "exp", "log", "cos",
                         "sin", "elu", "neg"}) {
    bind_handler(cls, op, [op](const KFMImporter& self, const LayerView& layer) { import_unary(self, layer, op); });
  }
  bind_handler(cls, "rsqrt", &import_rsqrt);
  bind_handler(cls, "softmax", &import_softmax);
  bind_handler(cls, "add_n", &import_add_n);
  bind_handler(cls, "copy", &import_copy);
  bind_handler(cls, "leaky_relu", &import_leaky_relu);
  bind_handler(cls, "swish", &import_swish);
}

}  // namespace kfm
