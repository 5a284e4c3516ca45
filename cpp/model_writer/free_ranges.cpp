// A treap keyed by each range's first block, each node knowing the largest
// range below it.
#include "model_writer/free_ranges.h"

#include <algorithm>

namespace zk::planner {

// The search prunes subtrees by their largest range, so it follows one path instead of visiting
// every range.
std::optional<Range> FreeRanges::first_holding(int64_t from, int64_t size) const {
  const int node = find(root_, from, size);
  if (node < 0) return std::nullopt;
  return nodes_[node].range;
}

void FreeRanges::take(int64_t start, int64_t count) {
  const int64_t end = start + count - 1;
  // At or past the tail, the gap between the tail and start becomes a bounded range: with tail 10,
  // take(14, 4) adds [10, 13] and moves the tail to 18.
  if (start >= tail_) {
    if (start > tail_) insert({tail_, start - 1});
    tail_ = end + 1;
    return;
  }
  const auto range = last_before(start);
  // The blocks must lie inside the range that starts last at or before start; otherwise nothing
  // changes.
  if (!range || range->last < end) return;
  erase(range->first);
  // Leftovers on either side stay free: taking 3..4 from [0, 9] leaves [0, 2] and [5, 9].
  if (range->first < start) insert({range->first, start - 1});
  if (end < range->last) insert({end + 1, range->last});
}

void FreeRanges::release(int64_t start, int64_t count) {
  Range freed{start, start + count - 1};
  const auto before = last_before(start - 1);
  if (before && before->last == start - 1) {
    freed.first = before->first;
    erase(before->first);
  }
  // A run reaching the tail lowers the tail instead of adding a range: with [0, 2] free and tail
  // 5, release(3, 2) leaves tail 0.
  if (freed.last + 1 == tail_) {
    tail_ = freed.first;
    return;
  }
  const auto after = last_before(freed.last + 1);
  if (after && after->first == freed.last + 1) {
    freed.last = after->last;
    erase(after->first);
  }
  insert(freed);
}

int FreeRanges::make(Range range) {
  // The priority comes from a xorshift of the per-instance seed, so the same calls build the same
  // tree.
  seed_ ^= seed_ << 13;
  seed_ ^= seed_ >> 17;
  seed_ ^= seed_ << 5;
  const Node node{range, seed_, -1, -1, range.size()};
  // Indices freed by erase are reused before the vector grows.
  if (unused_.empty()) {
    nodes_.push_back(node);
    return static_cast<int>(nodes_.size() - 1);
  }
  const int index = unused_.back();
  unused_.pop_back();
  nodes_[index] = node;
  return index;
}

// This must run after every change to a node's children, from the bottom up, or find prunes by
// stale sizes.
void FreeRanges::refresh(int node) {
  Node& n = nodes_[node];
  n.largest = n.range.size();
  if (n.left >= 0) n.largest = std::max(n.largest, nodes_[n.left].largest);
  if (n.right >= 0) n.largest = std::max(n.largest, nodes_[n.right].largest);
}

std::pair<int, int> FreeRanges::split(int node, int64_t first) {
  if (node < 0) return {-1, -1};
  if (nodes_[node].range.first < first) {
    const auto [left, right] = split(nodes_[node].right, first);
    nodes_[node].right = left;
    refresh(node);
    return {node, right};
  }
  const auto [left, right] = split(nodes_[node].left, first);
  nodes_[node].left = right;
  refresh(node);
  return {left, node};
}

int FreeRanges::join(int left, int right) {
  if (left < 0) return right;
  if (right < 0) return left;
  // The higher priority becomes the root; every range in left must begin before every range in
  // right.
  if (nodes_[left].priority > nodes_[right].priority) {
    nodes_[left].right = join(nodes_[left].right, right);
    refresh(left);
    return left;
  }
  nodes_[right].left = join(left, nodes_[right].left);
  refresh(right);
  return right;
}

void FreeRanges::insert(Range range) {
  const auto [before, after] = split(root_, range.first);
  root_ = join(join(before, make(range)), after);
}

void FreeRanges::erase(int64_t first) {
  const auto [before, rest] = split(root_, first);
  // Splitting at first and at first + 1 isolates the one range that begins at first.
  const auto [match, after] = split(rest, first + 1);
  if (match >= 0) unused_.push_back(match);
  root_ = join(before, after);
}

std::optional<Range> FreeRanges::last_before(int64_t position) const {
  std::optional<Range> found;
  for (int node = root_; node >= 0;) {
    const Node& n = nodes_[node];
    if (n.range.first <= position) {
      found = n.range;
      node = n.right;
    } else {
      node = n.left;
    }
  }
  return found;
}

int FreeRanges::find(int node, int64_t from, int64_t size) const {
  if (node < 0 || nodes_[node].largest < size) return -1;
  const Node& n = nodes_[node];
  // A range that begins before `from` rules out its left subtree; otherwise the leftmost fitting
  // range is preferred.
  if (n.range.first < from) return find(n.right, from, size);
  const int left = find(n.left, from, size);
  if (left >= 0) return left;
  if (n.range.size() >= size) return node;
  return find(n.right, from, size);
}

}  // namespace zk::planner
