// The operators that may read a tensor held in space (space_block.h), and how
// each takes it. The operator walk checks every input against this table
// before any handler runs: any other reader, built in or a plug-in's, is handed
// the model's batches laid back instead, so no handler reads data in space as
// if it were the model's.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

enum class SpaceReading {
  folds,    // a convolution takes a space-to-batch's input and block as its own
  carries,  // a reshape holds its output in space at the block it carries on
  keeps,    // an ADD of one value per channel holds its output at the same block
  undoes,   // the batch-to-space gives the model's data back
};

struct SpaceReader {
  const char* op;
  SpaceReading reading;
  bool of_space_to_batch;  // reads a space-to-batch's own output
  bool of_result;          // reads the result of a convolution that folded one
};

// The table's entry for a BuiltinOperator name; nothing for any other operator.
const SpaceReader* space_reader(const std::string& op_name);

// Refuses `layer` ("RELU node r"), which `what` (reads c, ...) in space.
[[noreturn]] void refuse_in_space(const std::string& layer, const std::string& what);

// Tensor indices and the nodes tensor_map gave them before the operator's handler.
using HeldNodes = std::vector<std::pair<int32_t, std::string>>;
// Maps each input held in space that the operator may not read so to its
// batches laid back, refusing the operator where they cannot be; returns what
// restore_in_space puts back once the handler ran.
HeldNodes lay_back_inputs(const TFLiteImporter& importer, const Operator& op);
void restore_in_space(const TFLiteImporter& importer, const HeldNodes& held);
// Holds the output of an operator that keeps its input's block.
void keep_in_space(const TFLiteImporter& importer, const Operator& op);

}  // namespace zk::tflite_reader
