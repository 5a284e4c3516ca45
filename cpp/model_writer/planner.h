// Placement of layer buffers on a line of equal memory blocks. Plain C++ over
// layer ids and the span of steps at which each layer's buffer must stay intact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace zk::planner {

using Steps = std::vector<std::vector<int>>;

// Each layer is live at steps first..last, both inclusive (first -1: never).
// `arrivals` lists the live layers by first step and, within a step, in the
// order that step names them, which decides the greedy strategy's ties.
struct Lifetimes {
  int step_count = 0;
  std::vector<int> first;
  std::vector<int> last;
  std::vector<int> arrivals;
};

// Lifetimes of explicit live lists: each layer from the first step that names
// it through the last.
Lifetimes lifetimes_of(const Steps& steps, size_t layer_count);

struct Placement {
  std::vector<int64_t> starts;  // first block per layer id, -1 when the layer was never placed
  std::vector<int> order;       // ids in the order they were placed
};

// Places each layer at its first step, largest first within the step.
Placement greedy_step_map(const Lifetimes& lifetimes, const std::vector<int64_t>& blocks, int64_t total_blocks);
// Places layers largest first over the whole model, each at the lowest start
// free at every step where it is live.
Placement largest_first_map(const Lifetimes& lifetimes, const std::vector<int64_t>& blocks, int64_t total_blocks);

// Blocks a placement uses: the largest start + count.
int64_t blocks_used(const Placement& placement, const std::vector<int64_t>& blocks);

}  // namespace zk::planner
