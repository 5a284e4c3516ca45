#include "model_writer/planner.h"

#include <algorithm>
#include <numeric>

namespace zk::planner {
namespace {

// Free blocks [first, last], both inclusive.
struct Range {
  int64_t first;
  int64_t last;
  int64_t size() const { return last - first + 1; }
};
using Ranges = std::vector<Range>;

// Removes [start, start + count - 1] from the first range that holds it whole.
void carve(Ranges& ranges, int64_t start, int64_t count) {
  const int64_t end = start + count - 1;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Range range = ranges[i];
    if (range.first > start || end > range.last) continue;
    Ranges pieces;
    if (range.first < start) pieces.push_back({range.first, start - 1});
    if (end < range.last) pieces.push_back({end + 1, range.last});
    ranges.erase(ranges.begin() + static_cast<std::ptrdiff_t>(i));
    ranges.insert(ranges.begin() + static_cast<std::ptrdiff_t>(i), pieces.begin(), pieces.end());
    return;
  }
}

// Ranges are ordered and disjoint: the one that could hold `start` is the last
// beginning at or before it.
bool holds(const Ranges& ranges, int64_t start, int64_t count) {
  auto after = std::upper_bound(ranges.begin(), ranges.end(), start,
                                [](int64_t value, const Range& range) { return value < range.first; });
  if (after == ranges.begin()) return false;
  return start + count - 1 <= std::prev(after)->last;
}

struct Placer {
  const std::vector<int64_t>& blocks;
  Placement placement;
  int64_t highest_end = 0;  // first block above every placed layer

  explicit Placer(const std::vector<int64_t>& counts) : blocks(counts) { placement.starts.assign(counts.size(), -1); }

  bool placed(int id) const { return placement.starts[id] >= 0; }
  void place(int id, int64_t start) {
    placement.starts[id] = start;
    placement.order.push_back(id);
    highest_end = std::max(highest_end, start + blocks[id]);
  }
  // Safe for any input: above everything placed so far.
  void place_above_all(int id) { place(id, highest_end); }

  // The step's free ranges once its placed layers are carved out. The space
  // reaches past every placed layer, so carving always removes a layer whole.
  Ranges open_ranges(const std::vector<int>& step, int64_t total_blocks) const {
    Ranges ranges{{0, std::max(total_blocks, highest_end)}};
    for (int id : step) {
      if (placed(id)) carve(ranges, placement.starts[id], blocks[id]);
    }
    return ranges;
  }
};

// Largest count that fits `size`; the earliest among equals. -1 when none fits.
int choose(const std::vector<int>& unmapped, const std::vector<int64_t>& blocks, int64_t size) {
  int chosen = -1;
  for (size_t i = 0; i < unmapped.size(); ++i) {
    const int64_t count = blocks[unmapped[i]];
    if (count <= size && (chosen < 0 || count > blocks[unmapped[chosen]])) chosen = static_cast<int>(i);
  }
  return chosen;
}

// One pass over the ranges as they stand when it begins; each range takes at most one layer.
bool greedy_pass(Placer& placer, Ranges& ranges, std::vector<int>& unmapped) {
  bool placed_any = false;
  std::vector<bool> removed(ranges.size(), false);
  for (size_t i = 0; i < ranges.size() && !unmapped.empty(); ++i) {
    const int chosen = choose(unmapped, placer.blocks, ranges[i].size());
    if (chosen < 0) continue;
    const int id = unmapped[chosen];
    placer.place(id, ranges[i].first);
    unmapped.erase(unmapped.begin() + chosen);
    placed_any = true;
    const int64_t next = ranges[i].first + placer.blocks[id];
    if (next <= ranges[i].last) {
      ranges[i].first = next;
    } else {
      removed[i] = true;
    }
  }
  Ranges kept;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (!removed[i]) kept.push_back(ranges[i]);
  }
  ranges.swap(kept);
  return placed_any;
}

}  // namespace

Placement greedy_step_map(const Steps& steps, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  Placer placer(blocks);
  std::vector<bool> waiting(blocks.size(), false);
  for (const auto& step : steps) {
    Ranges ranges = placer.open_ranges(step, total_blocks);
    std::vector<int> unmapped;
    for (int id : step) {
      if (!placer.placed(id) && !waiting[id]) {
        unmapped.push_back(id);
        waiting[id] = true;
      }
    }
    while (!unmapped.empty()) {
      if (greedy_pass(placer, ranges, unmapped)) continue;
      for (int id : unmapped) placer.place_above_all(id);
      unmapped.clear();
    }
  }
  return placer.placement;
}

Placement largest_first_map(const Steps& steps, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  std::vector<std::vector<int>> steps_of(blocks.size());
  for (size_t s = 0; s < steps.size(); ++s) {
    for (int id : steps[s]) {
      if (steps_of[id].empty() || steps_of[id].back() != static_cast<int>(s)) steps_of[id].push_back(static_cast<int>(s));
    }
  }
  std::vector<int> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&blocks](int a, int b) { return blocks[a] > blocks[b]; });

  Placer placer(blocks);
  for (int id : order) {
    const int64_t count = blocks[id];
    std::vector<Ranges> held;
    std::vector<int64_t> candidates;
    for (int s : steps_of[id]) {
      held.push_back(placer.open_ranges(steps[s], total_blocks));
      for (const Range& range : held.back()) {
        if (range.size() > count) candidates.push_back(range.first);
      }
    }
    std::sort(candidates.begin(), candidates.end());
    candidates.erase(std::unique(candidates.begin(), candidates.end()), candidates.end());
    const auto fits = [&held, count](int64_t start) {
      return std::all_of(held.begin(), held.end(), [start, count](const Ranges& r) { return holds(r, start, count); });
    };
    const auto found = std::find_if(candidates.begin(), candidates.end(), fits);
    if (found != candidates.end()) {
      placer.place(id, *found);
    } else {
      placer.place_above_all(id);
    }
  }
  return placer.placement;
}

int64_t blocks_used(const Placement& placement, const std::vector<int64_t>& blocks) {
  int64_t used = 0;
  for (int id : placement.order) used = std::max(used, placement.starts[id] + blocks[id]);
  return used;
}

}  // namespace zk::planner
