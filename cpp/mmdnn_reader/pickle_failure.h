// Why the unpickler failed on a weight pickle, and where, in the reader's words.
#pragma once

#include <optional>
#include <string>

#include "core/python.h"
#include "mmdnn_reader/pickle_scan.h"

namespace zk::mmdnn_reader {

// What a failure reading the weight file says: a ValueError is this reader's
// refusal and says what is wrong; other errors are named by their type.
std::string failure_text(py::error_already_set& error);

// The refusal of a pickle the unpickler failed on with `error` at `failed`:
// the layer and weight it was making, else the opcode and its byte, then what
// is wrong; text that does not decode and a state given to an object that
// takes none are said in the reader's words.
std::string unpickling_failure(py::error_already_set& error, const std::optional<ReachedOpcode>& failed);

}  // namespace zk::mmdnn_reader
