// The operators that may read a tensor held in space (space_block.h), and how
// each takes it. The operator walk checks every input against this table
// before any handler runs, so no handler, built in or a plug-in's, reads data
// in space as if it were the model's.
#pragma once

#include <string>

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

// Refuses the operator when it reads a tensor held in space that it may not.
void check_space_readers(const TFLiteImporter& importer, const Operator& op);
// Holds the output of an operator that keeps its input's block.
void keep_in_space(const TFLiteImporter& importer, const Operator& op);

}  // namespace zk::tflite_reader
