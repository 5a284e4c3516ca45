// The memory plan drawn as an image: steps left to right, blocks top to bottom.
#pragma once

#include <string>
#include <vector>

#include "core/python.h"
#include "model_writer/planner.h"

namespace zk {

// Larger plans are not drawn.
constexpr size_t kMaxDrawnLayers = 768;
// Taller plans are drawn with several blocks to a row.
constexpr int64_t kMaxDrawnRows = 4096;

// `names` holds one entry per planned layer (and step).
void draw_memory_map(const std::vector<std::string>& names, const planner::Lifetimes& lifetimes,
                     const std::vector<int64_t>& blocks, const std::vector<int64_t>& starts, int64_t block_count,
                     const py::object& save_map);

}  // namespace zk
