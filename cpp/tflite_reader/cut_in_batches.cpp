// A tensor between a SPACE_TO_BATCH_ND and its BATCH_TO_SPACE_ND holds the
// model's batches times the block. Where the model leaves its batch open, the
// stored 1 is not what the runtime holds there, so a cut there has no size.
#include <unordered_map>
#include <vector>

#include "core/errors.h"
#include "core/escape.h"
#include "importing/shape_math.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/tensor_makers.h"

namespace zk::tflite_reader {
namespace {

bool batch_open(const TFLiteImporter& importer, int32_t index) {
  const auto* signature = importer.tensor(index).shape_signature();
  return signature != nullptr && signature->size() > 0 && signature->Get(0) < 0;
}

// True when a SPACE_TO_BATCH_ND lies before `index` on a path of open-batch
// tensors that passes no BATCH_TO_SPACE_ND.
bool after_space_to_batch(const TFLiteImporter& importer, const std::unordered_map<int32_t, uint32_t>& made,
                          int32_t index) {
  std::vector<int32_t> open{index};
  std::vector<bool> seen(importer.tensor_count(), false);
  while (!open.empty()) {
    const int32_t tensor = open.back();
    open.pop_back();
    const auto maker = made.find(tensor);
    if (seen[tensor] || maker == made.end()) continue;
    seen[tensor] = true;
    const Operator op{py::none(), maker->second};
    const std::string& name = importer.op_name(op);
    if (name == "SPACE_TO_BATCH_ND") return true;
    if (name == "BATCH_TO_SPACE_ND") continue;
    for (size_t k = 0; k < importer.inputs_length(op); ++k) {
      const auto input = importer.optional_input_index(op, k);
      if (input && batch_open(importer, *input)) open.push_back(*input);
    }
  }
  return false;
}

}  // namespace

void TFLiteImporter::refuse_cuts_in_open_batches() const {
  if (py::len(trim_input_names) == 0) return;
  std::unordered_map<int32_t, uint32_t> made;
  for (const auto& listed : input_names) {
    const auto index = tensor_named(listed.cast<std::string>());
    if (!index || !batch_open(*this, *index)) continue;
    if (made.empty()) made = tensor_makers(*this);
    if (!after_space_to_batch(*this, made, *index)) continue;
    const auto* signature = tensor(*index).shape_signature();
    raise_value_error("subgraph_names cannot cut the model at the requested input " +
                      kept_short(shown_name(tensor_name(*index))) +
                      ": the model holds it in batches after a SPACE_TO_BATCH_ND (a dilated convolution), its "
                      "batch open (" + importing::shape_text(Shape(signature->begin(), signature->end())) +
                      "), so its size is not known when converting: cut before the SPACE_TO_BATCH_ND or after the "
                      "BATCH_TO_SPACE_ND");
  }
}

}  // namespace zk::tflite_reader
