// The memory plan drawn as an image: steps left to right, blocks top to bottom.
#pragma once

#include <string>
#include <vector>

#include "core/python.h"
#include "model_writer/planner.h"

namespace zk {

// Larger plans are not drawn.
constexpr size_t kMaxDrawnLayers = 768;

// `names` holds one entry per planned layer (and step); `steps` may be left
// empty when there are more than kMaxDrawnLayers of them.
void draw_memory_map(const std::vector<std::string>& names, const planner::Steps& steps,
                     const std::vector<int64_t>& blocks, const std::vector<int64_t>& starts, int64_t block_count,
                     const py::object& save_map);

}  // namespace zk
