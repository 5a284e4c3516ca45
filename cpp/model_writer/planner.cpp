#include "model_writer/planner.h"

#include <algorithm>
#include <iterator>
#include <map>
#include <numeric>
#include <set>
#include <unordered_map>

#include "model_writer/free_ranges.h"
#include "model_writer/occupancy.h"

namespace zk::planner {
namespace {

struct Placer {
  const std::vector<int64_t>& blocks;
  Placement placement;
  int64_t highest_end = 0;  // first block above every placed layer

  explicit Placer(const std::vector<int64_t>& counts) : blocks(counts) { placement.starts.assign(counts.size(), -1); }

  void place(int id, int64_t start) {
    placement.starts[id] = start;
    placement.order.push_back(id);
    highest_end = std::max(highest_end, start + blocks[id]);
  }
  // Safe for any input: above everything placed so far.
  int64_t place_above_all(int id) {
    const int64_t start = highest_end;
    place(id, start);
    return start;
  }
  // A step's free blocks end here: past every placed layer, and past the
  // sum of all counts, so that the last range holds any one unplaced layer.
  int64_t space_end(int64_t total_blocks) const { return std::max(total_blocks, highest_end); }
};

// The layers a greedy step has yet to place: the largest count first, the
// earliest in the step among equals.
class Waiting {
 public:
  Waiting(const std::vector<int>& ids, const std::vector<int64_t>& blocks) : ids_(ids) {
    for (size_t i = 0; i < ids.size(); ++i) queue_.insert({-blocks[ids[i]], static_cast<int>(i)});
  }
  bool empty() const { return queue_.empty(); }
  int64_t smallest() const { return -queue_.rbegin()->first; }
  // The largest layer not above `size`, taken off the queue; -1 when none fits.
  int take_fitting(int64_t size) {
    const auto found = queue_.lower_bound({-size, -1});
    if (found == queue_.end()) return -1;
    const int id = ids_[found->second];
    queue_.erase(found);
    return id;
  }
  std::vector<int> rest() const {
    std::vector<int> indices;
    for (const auto& entry : queue_) indices.push_back(entry.second);
    std::sort(indices.begin(), indices.end());
    std::vector<int> ids;
    for (int index : indices) ids.push_back(ids_[index]);
    return ids;
  }

 private:
  const std::vector<int>& ids_;
  std::set<std::pair<int64_t, int>> queue_;
};

// One pass over the free ranges in block order, as they stand when it begins:
// each range takes at most one layer, the largest that fits, at its first block.
bool greedy_pass(Placer& placer, FreeRanges& free, Waiting& waiting, int64_t space_end, bool& tail_open) {
  bool placed_any = false;
  for (int64_t from = 0; !waiting.empty();) {
    const auto range = free.first_holding(from, waiting.smallest());
    if (range) {
      const int id = waiting.take_fitting(range->size());
      placer.place(id, range->first);
      free.take(range->first, placer.blocks[id]);
      placed_any = true;
      from = range->last + 1;
      continue;
    }
    const int64_t tail = free.tail();
    if (!tail_open || tail < from) break;
    const int id = waiting.take_fitting(space_end - tail + 1);
    if (id < 0) break;
    placer.place(id, tail);
    free.take(tail, placer.blocks[id]);
    placed_any = true;
    tail_open = tail + placer.blocks[id] <= space_end;
    break;
  }
  return placed_any;
}

void place_step(Placer& placer, FreeRanges& free, const std::vector<int>& arriving, int64_t total_blocks) {
  Waiting waiting(arriving, placer.blocks);
  const int64_t space_end = placer.space_end(total_blocks);
  bool tail_open = true;
  while (!waiting.empty()) {
    if (greedy_pass(placer, free, waiting, space_end, tail_open)) continue;
    for (int id : waiting.rest()) free.take(placer.place_above_all(id), placer.blocks[id]);
    return;
  }
}

using Spans = std::map<int, int>;  // first step -> last step, disjoint

// Whether some step of first..last lies in `inside` (all of them when null) and not in `outside`.
bool step_inside_not_outside(const Spans* inside, const Spans* outside, int first, int last) {
  const auto uncovered = [outside](int from, int to) {
    if (outside == nullptr) return true;
    for (int step = from; step <= to;) {
      auto it = outside->upper_bound(step);
      if (it == outside->begin() || std::prev(it)->second < step) return true;
      step = std::prev(it)->second + 1;
    }
    return false;
  };
  if (inside == nullptr) return uncovered(first, last);
  auto it = inside->upper_bound(first);
  if (it != inside->begin() && std::prev(it)->second >= first) --it;
  for (; it != inside->end() && it->first <= last; ++it) {
    if (uncovered(std::max(first, it->first), std::min(last, it->second))) return true;
  }
  return false;
}

// The lifetimes of the placed layers whose buffers end just before a block or
// begin at it. Layers sharing such an edge never share a step.
class Edges {
 public:
  void add(int first, int last, int64_t start, int64_t count) {
    ending_[start + count - 1].emplace(first, last);
    starting_[start].emplace(first, last);
  }
  // Whether a free gap of exactly `count` blocks at `start` opens one of the
  // steps first..last as a range larger than `count`: a step at which the
  // block before it is taken (or it is block 0) and the block after it free.
  bool opens_wider(int64_t start, int64_t count, int first, int last) const {
    return step_inside_not_outside(start == 0 ? nullptr : find(ending_, start - 1), find(starting_, start + count),
                                   first, last);
  }

 private:
  static const Spans* find(const std::unordered_map<int64_t, Spans>& edges, int64_t block) {
    const auto found = edges.find(block);
    return found == edges.end() ? nullptr : &found->second;
  }
  std::unordered_map<int64_t, Spans> ending_;
  std::unordered_map<int64_t, Spans> starting_;
};

// The lowest start free at every step of the layer's lifetime that is also the
// first block of some step's free range larger than the layer; -1 for none.
int64_t lowest_candidate(const Occupancy::Span& span, const Edges& edges, int64_t count, int64_t space_end,
                         int first, int last) {
  for (int64_t start = 0;; ++start) {
    start = span.lowest_free(start, count);
    if (start + count > space_end) return -1;
    if (!span.taken(start + count) || edges.opens_wider(start, count, first, last)) return start;
  }
}

}  // namespace

Lifetimes lifetimes_of(const Steps& steps, size_t layer_count) {
  Lifetimes lifetimes;
  lifetimes.step_count = static_cast<int>(steps.size());
  lifetimes.first.assign(layer_count, -1);
  lifetimes.last.assign(layer_count, -1);
  for (size_t s = 0; s < steps.size(); ++s) {
    for (int id : steps[s]) {
      if (lifetimes.first[id] < 0) {
        lifetimes.first[id] = static_cast<int>(s);
        lifetimes.arrivals.push_back(id);
      }
      lifetimes.last[id] = static_cast<int>(s);
    }
  }
  return lifetimes;
}

Placement greedy_step_map(const Lifetimes& lifetimes, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  Placer placer(blocks);
  FreeRanges free;
  std::vector<std::vector<int>> ending(lifetimes.step_count);
  for (int id : lifetimes.arrivals) ending[lifetimes.last[id]].push_back(id);
  auto next = lifetimes.arrivals.begin();
  for (int step = 0; step < lifetimes.step_count; ++step) {
    if (step > 0) {
      for (int id : ending[step - 1]) free.release(placer.placement.starts[id], blocks[id]);
    }
    std::vector<int> arriving;
    for (; next != lifetimes.arrivals.end() && lifetimes.first[*next] == step; ++next) arriving.push_back(*next);
    if (!arriving.empty()) place_step(placer, free, arriving, total_blocks);
  }
  return placer.placement;
}

Placement largest_first_map(const Lifetimes& lifetimes, const std::vector<int64_t>& blocks, int64_t total_blocks) {
  std::vector<int> order(blocks.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(), [&blocks](int a, int b) { return blocks[a] > blocks[b]; });

  Placer placer(blocks);
  Occupancy occupancy(lifetimes.step_count);
  Edges edges;
  for (int id : order) {
    const int first = lifetimes.first[id], last = lifetimes.last[id];
    if (first < 0) {
      placer.place_above_all(id);
      continue;
    }
    const int64_t found = lowest_candidate(occupancy.span(first, last), edges, blocks[id],
                                           placer.space_end(total_blocks), first, last);
    const int64_t start = found >= 0 ? found : placer.highest_end;
    placer.place(id, start);
    occupancy.add(first, last, start, blocks[id]);
    edges.add(first, last, start, blocks[id]);
  }
  return placer.placement;
}

int64_t blocks_used(const Placement& placement, const std::vector<int64_t>& blocks) {
  int64_t used = 0;
  for (int id : placement.order) used = std::max(used, placement.starts[id] + blocks[id]);
  return used;
}

}  // namespace zk::planner
