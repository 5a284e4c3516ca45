// Tensor-shaping layers: pad, concat, slice, transpose, reshape, resize. Their
// parameters are taken by position, in the order the writer puts them.
#include "kfm_reader/importer.h"

namespace kfm {
namespace {

void import_pad(const KFMImporter& self, const LayerView& layer) {
  const zk::Record node = add_one_operand_node(self, layer, "pad", "input", [&](py::dict& keys, const py::list&) {
    keys["head"] = layer.param(0).shape_list();
    keys["tail"] = layer.param(1).shape_list();
    keys["value"] = layer.param(2).first_number();
  });
  // The writer adds a fourth, marker parameter only for fusible pads.
  if (layer.param_count() == 4) node.set("fusible", 1);
}

void import_concat(const KFMImporter& self, const LayerView& layer) {
  add_listed_operands_node(self, layer, "concat",
                           [&](py::dict& keys, const py::list&) { keys["axis"] = layer.param(0).first_int16(0); });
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

// Parameters by position: "mode", then the two flags, stored as 0 or 1.
void import_resize(const KFMImporter& self, const LayerView& layer) {
  add_one_operand_node(self, layer, "resize", "input", [&](py::dict& keys, const py::list&) {
    keys["mode"] = layer.param(0).first_int16(0);
    keys["align_corners"] = py::bool_(layer.param(1).first_int16(0) != 0);
    keys["half_pixel_centers"] = py::bool_(layer.param(2).first_int16(0) != 0);
  });
}

}  // namespace

void bind_shaping(ImporterClass& cls) {
  bind_handler(cls, "pad", &import_pad);
  bind_handler(cls, "concat", &import_concat);
  bind_handler(cls, "slice", &import_slice);
  bind_handler(cls, "transpose", &import_transpose);
  bind_handler(cls, "reshape", &import_reshape);
  bind_handler(cls, "resize", &import_resize);
}

}  // namespace kfm
