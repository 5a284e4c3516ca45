// Model inputs, stored tensors and the element-wise layers.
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

void import_binary(const KFMImporter& self, const LayerView& layer, const char* op) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const std::string x = operand(self, layer, 0);
  const std::string y = operand(self, layer, 1);
  py::dict keys;
  keys["op"] = op;
  keys["x"] = x;
  keys["y"] = y;
  keys["output_shape"] = shape;
  add_layer_node(self, name, keys, {x, y});
}

void import_unary(const KFMImporter& self, const LayerView& layer, const char* op) {
  add_one_operand_node(self, layer, op, "x", [](py::dict&, const py::list&) {});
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
  for (const char* op : {"add", "sub", "mul", "div"}) {
    bind_handler(cls, op, [op](const KFMImporter& self, const LayerView& layer) { import_binary(self, layer, op); });
  }
  for (const char* op : {"abs", "sqrt", "sigmoid", "tanh", "relu", "relu6"}) {
    bind_handler(cls, op, [op](const KFMImporter& self, const LayerView& layer) { import_unary(self, layer, op); });
  }
  bind_handler(cls, "rsqrt", &import_rsqrt);
  bind_handler(cls, "softmax", &import_softmax);
}

}  // namespace kfm
