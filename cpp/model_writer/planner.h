// Placement of layer buffers on a line of equal memory blocks. Plain C++ over
// layer ids: a step lists the ids whose buffers are live at that step.
#pragma once

#include <cstdint>
#include <vector>

namespace zk::planner {

using Steps = std::vector<std::vector<int>>;

struct Placement {
  std::vector<int64_t> starts;  // first block per layer id, -1 when the layer was never placed
  std::vector<int> order;       // ids in the order they were placed
};

// Places each layer at the first step that lists it, largest first within the step.
Placement greedy_step_map(const Steps& steps, const std::vector<int64_t>& blocks, int64_t total_blocks);
// Places layers largest first over the whole model, each at the lowest start
// free at every step where it is live.
Placement largest_first_map(const Steps& steps, const std::vector<int64_t>& blocks, int64_t total_blocks);

// Blocks a placement uses: the largest start + count.
int64_t blocks_used(const Placement& placement, const std::vector<int64_t>& blocks);

}  // namespace zk::planner
