// How deep a pickle nests its containers, read from its opcodes before any of
// them runs: hashing a tuple nested some hundred thousand levels deep ends the
// process, so such a file must be refused before it is unpickled.
#pragma once

#include <cstdint>
#include <string>

namespace zk::mmdnn_reader {

// Deeper than any weight file needs (a layer's array sits about ten levels down).
constexpr int64_t kMaxPickleNesting = 100;

// ValueError naming the weight file at `path` when the pickle that starts at
// `start` nests deeper than kMaxPickleNesting. A pickle the unpickler will
// refuse anyway (an unknown opcode, a cut argument) ends the scan quietly.
void check_pickle_nesting(const std::string& path, uint64_t start);

}  // namespace zk::mmdnn_reader
