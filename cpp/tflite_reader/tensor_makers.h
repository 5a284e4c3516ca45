// The operator that makes each tensor of the model, for walks back through it.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

// Tensor index to the position of the operator that outputs it.
std::unordered_map<int32_t, uint32_t> tensor_makers(const TFLiteImporter& importer);

}  // namespace zk::tflite_reader
