// The five reductions, and the layer types read without a node.
#include "kfm_reader/importer.h"

namespace kfm {
namespace {

// Parameters by position as the writer puts them: "keep_dims", then "axes".
void import_reduction(const KFMImporter& self, const LayerView& layer, const char* op) {
  add_one_operand_node(self, layer, op, "input", [&](py::dict& keys, const py::list&) {
    keys["axes"] = layer.param(1).shape_list();
    keys["keep_dims"] = layer.param(0).first_int16(0);
  });
}

}  // namespace

void bind_reductions_and_skipped(ImporterClass& cls) {
  for (const char* op : {"sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce"}) {
    bind_handler(cls, op,
                 [op](const KFMImporter& self, const LayerView& layer) { import_reduction(self, layer, op); });
  }
  // Recurrent, image-standardization, classifier-head and final layers leave
  // only their name in layer_names.
  for (const char* op : {"cudnn_gru", "image_standardize", "svm", "svm_update_kernel", "svm_decision_stats",
                         "svm_soft_probability", "final"}) {
    bind_handler(cls, op, [](const KFMImporter&, const LayerView&) {});
  }
}

}  // namespace kfm
