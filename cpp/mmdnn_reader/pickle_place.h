// Where in a weight pickle an opcode stands, from the unpickler's stack as the
// scan follows it: the keys of the dictionaries being filled.
#pragma once

#include <string>
#include <vector>

#include "mmdnn_reader/pickle_opcodes.h"

namespace zk::mmdnn_reader {

// One entry of the unpickler's stack, as far as the place needs it.
struct StackItem {
  bool mark = false;
  bool dictionary = false;
  bool empty = false;  // a dictionary that holds nothing yet
  TextSpan text;       // its text, unless its form is kNone
};

// "layer 'conv1', weight 'weights'" (further keys as "entry 'k'") from the
// stack, bottom first, with the keys' text read from the weight file at
// `path`; empty before the pickle reaches a layer.
std::string place_of(const std::string& path, const std::vector<StackItem>& stack);

}  // namespace zk::mmdnn_reader
