// Layers with weights or windows: matmul, fully connected, conv, transposed
// conv, pool, batch normalization.
// Their weights and statistics are layers of their own, linked as inputs;
// matmul, conv and pool find their parameters by name.
#include <optional>

#include "kfm_reader/importer.h"

namespace kfm {
namespace {

// Entries 1 and 2 (height and width) of a [1, h, w, 1] vector, cut like a Python slice.
py::list spatial_entries(const py::list& vector) {
  py::list entries;
  for (size_t i = 1; i < 3 && i < vector.size(); ++i) entries.append(vector[i]);
  return entries;
}

// The node named by the layer index that the parameter's first int16 holds.
std::string alt_input_name(const KFMImporter& self, const TensorView& parameter) {
  return self.recorded_name(parameter.first_int16(0));
}

void import_matmul(const KFMImporter& self, const LayerView& layer) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const std::string a = operand(self, layer, 0);
  const std::string b = operand(self, layer, 1);
  bool transpose_a = false, transpose_b = false;
  for (size_t k = 0; k < layer.param_count(); ++k) {
    const std::string parameter = layer.param(k).name();
    if (parameter == "transpose_a") transpose_a = true;
    if (parameter == "transpose_b") transpose_b = true;
  }
  const auto flag_text = [](bool set) { return set ? "True" : "False"; };
  py::dict keys;
  keys["op"] = "matmul";
  keys["A"] = a;
  keys["B"] = b;
  keys["transpose_a"] = flag_text(transpose_a);
  keys["transpose_b"] = flag_text(transpose_b);
  // The flags under the keys the matmul emitter reads, as every reader stores them.
  keys["transposeA"] = transpose_a;
  keys["transposeB"] = transpose_b;
  keys["output_shape"] = shape;
  add_layer_node(self, name, keys, {a, b});
}

// A fully connected layer: data, weights and bias, and its fused activation.
void import_fully_connected(const KFMImporter& self, const LayerView& layer, const char* op) {
  add_operands_node(self, layer, op, {"A", "B", "bias"},
                    [&](py::dict& keys, const py::list&) { keys["activation"] = layer.param(0).first_text(); });
}

// Convolutions and transposed convolutions: the parameters a layer holds are
// found by name, so a transposed convolution simply has no groups or dilations.
void import_convolution(const KFMImporter& self, const LayerView& layer, const char* op) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const std::string input = operand(self, layer, 0);
  const std::string filter = operand(self, layer, 1);
  const std::string bias = layer.input_count() == 3 ? operand(self, layer, 2) : std::string();
  py::dict keys;
  keys["op"] = op;
  keys["input"] = input;
  keys["filter"] = filter;
  keys["output_shape"] = shape;
  const zk::Record node = add_layer_node(self, name, keys, {input, filter});
  for (size_t k = 0; k < layer.param_count(); ++k) {
    const TensorView parameter = layer.param(k);
    const std::string parameter_name = parameter.name();
    if (parameter_name == "activation") {
      node.set("activation", parameter.first_text());
    } else if (parameter_name == "groups") {
      node.set("groups", parameter.first_int16(0));
    } else if (parameter_name == "strides") {
      node.set("stride", spatial_entries(parameter.shape_list()));
    } else if (parameter_name == "dilations") {
      // Read back like the strides, so a dilated convolution stays dilated.
      node.set("dilation", spatial_entries(parameter.shape_list()));
    } else if (parameter_name == "tail" || parameter_name == "head") {
      node.set(parameter_name.c_str(), parameter.shape_list());
    } else if (parameter_name == "alt_input") {
      node.set("alt_input", alt_input_name(self, parameter));
    }
  }
  if (!bias.empty()) {
    node.set("bias", bias);
    self.graph().add_edge(bias, name);
  }
}

void import_pool(const KFMImporter& self, const LayerView& layer) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const std::string input = operand(self, layer, 0);
  py::object size = py::none(), stride = py::none();
  std::optional<py::array> tail, head;
  std::string pooling, alt_input;
  for (size_t k = 0; k < layer.param_count(); ++k) {
    const TensorView parameter = layer.param(k);
    const std::string parameter_name = parameter.name();
    if (parameter_name == "ksize") {
      size = parameter.shape_list();
    } else if (parameter_name == "strides") {
      stride = parameter.shape_list();
    } else if (parameter_name == "pooling") {
      pooling = parameter.first_text();
    } else if (parameter_name == "tail") {
      tail = parameter.shape_array();
    } else if (parameter_name == "head") {
      head = parameter.shape_array();
    } else if (parameter_name == "alt_input") {
      alt_input = alt_input_name(self, parameter);
    }
  }
  py::dict keys;
  keys["input"] = input;
  keys["size"] = size;
  keys["stride"] = stride;
  keys["output_shape"] = shape;
  const zk::Record node = add_layer_node(self, name, keys, {input});
  node.set("op", pooling == "MAXIMUM" ? "max_pool" : "avg_pool");
  // Head and tail stay the integer arrays the file holds.
  if (tail && tail->size() > 0) node.set("tail", *tail);
  if (head && head->size() > 0) node.set("head", *head);
  if (!alt_input.empty()) node.set("alt_input", alt_input);
}

void import_batch_normalization(const KFMImporter& self, const LayerView& layer) {
  add_operands_node(self, layer, "batch_normalization", {"input", "mean", "variance", "offset", "scale", "epsilon"},
                    no_parameters);
}

}  // namespace

void bind_compute(ImporterClass& cls) {
  bind_handler(cls, "matmul", &import_matmul);
  for (const char* op : {"dense", "linear"}) {
    bind_handler(cls, op,
                 [op](const KFMImporter& self, const LayerView& layer) { import_fully_connected(self, layer, op); });
  }
  for (const char* op : {"conv", "transpose_conv"}) {
    bind_handler(cls, op,
                 [op](const KFMImporter& self, const LayerView& layer) { import_convolution(self, layer, op); });
  }
  bind_handler(cls, "pool", &import_pool);
  bind_handler(cls, "batch_normalization", &import_batch_normalization);
}

}  // namespace kfm
