// One bound on the rank of every shape a model file can make a tensor or a node
// take on: no numpy array holds more dimensions, and every operator copies its
// shapes.
#pragma once

#include <cstddef>
#include <string>

namespace zk {

constexpr size_t kMaxRank = 64;

// ValueError "<what> has a shape of <rank> entries, more than 64".
void check_rank(size_t rank, const std::string& what);

}  // namespace zk
