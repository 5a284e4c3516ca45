// A weight pickle read opcode by opcode as Python's unpickler reads it, before
// any of them runs: hashing a tuple nested some hundred thousand levels deep
// ends the process, so such a file must be refused before it is unpickled (and
// so is a memo key past the entries stored, which no pickler writes: it numbers
// its entries from 0 as it stores them).
#pragma once

#include <cstdint>
#include <string>

namespace zk::mmdnn_reader {

// Deeper than any weight file needs (a layer's array sits about ten levels down).
constexpr int64_t kMaxPickleNesting = 100;

// ValueError naming the weight file at `path` when the pickle that starts at
// `start` nests deeper than kMaxPickleNesting, stores a memo entry under a key
// past the number of entries it stores, or cannot be followed to its STOP
// opcode (a cut argument, an unknown opcode, a stack or memo it does not have,
// a SETITEMS key without its value):
// what the scan cannot follow, the unpickler never sees.
void check_weight_pickle(const std::string& path, uint64_t start);

}  // namespace zk::mmdnn_reader
