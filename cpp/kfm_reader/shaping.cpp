// Tensor-shaping layers: pad, concat, slice, transpose, reshape. Their
// parameters are taken by position, in the order the writer puts them.
#include "kfm_reader/importer.h"

namespace kfm {
namespace {

// The pad value as the writer stored it: float32 data for a float, int16 data
// for an integer.
py::object pad_value(const TensorView& value) {
  if (value.has_float() || !value.has_int16()) return py::float_(value.first_float(0.0));
  return py::int_(value.first_int16(0));
}

void import_pad(const KFMImporter& self, const LayerView& layer) {
  const zk::Record node = add_one_operand_node(self, layer, "pad", "input", [&](py::dict& keys, const py::list&) {
    keys["head"] = layer.param(0).shape_list();
    keys["tail"] = layer.param(1).shape_list();
    keys["value"] = pad_value(layer.param(2));
  });
  // The writer adds a fourth, marker parameter only for fusible pads.
  if (layer.param_count() == 4) node.set("fusible", 1);
}

void import_concat(const KFMImporter& self, const LayerView& layer) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const Names values = all_operands(self, layer);
  py::dict keys;
  keys["op"] = "concat";
  keys["values"] = py::cast(values);
  keys["axis"] = layer.param(0).first_int16(0);
  keys["output_shape"] = shape;
  add_layer_node(self, name, keys, values);
}

// Strides are read back too: a strided slice written again must stay strided.
void import_slice(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "slice", "input", [&](py::dict& keys, const py::list&) {
    keys["axes"] = layer.param(0).shape_list();
    keys["begin"] = layer.param(1).shape_list();
    keys["end"] = layer.param(2).shape_list();
    if (layer.param_count() >= 4) keys["strides"] = layer.param(3).shape_list();
  });
}

void import_transpose(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "transpose", "input",
                       [&](py::dict& keys, const py::list&) { keys["axes"] = layer.param(0).shape_list(); });
}

// The target shape is the layer's own shape (the same list); the "shape" parameter repeats it.
void import_reshape(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "reshape", "input",
                       [](py::dict& keys, const py::list& shape) { keys["shape"] = shape; });
}

}  // namespace

void bind_shaping(ImporterClass& cls) {
  bind_handler(cls, "pad", &import_pad);
  bind_handler(cls, "concat", &import_concat);
  bind_handler(cls, "slice", &import_slice);
  bind_handler(cls, "transpose", &import_transpose);
  bind_handler(cls, "reshape", &import_reshape);
}

}  // namespace kfm
