/*
 * Maps each tensor index to the position of the operator that outputs it, by walking every
 * operator's outputs in order.
 */
#include "tflite_reader/tensor_makers.h"

namespace zk::tflite_reader {

std::unordered_map<int32_t, uint32_t> tensor_makers(const TFLiteImporter& importer) {
  std::unordered_map<int32_t, uint32_t> made;
  for (uint32_t position = 0; position < importer.operator_count(); ++position) {
    const Operator op{py::none(), position};
    // A tensor output by two operators keeps the later position.
    for (size_t j = 0; j < importer.outputs_length(op); ++j) made[importer.output_index(op, j)] = position;
  }
  return made;
}

}  // namespace zk::tflite_reader
