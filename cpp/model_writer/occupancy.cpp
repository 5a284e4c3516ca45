/*
 * Records which blocks placed layers hold over spans of steps, and finds the lowest start free
 * across a whole lifetime. add walks the segment tree from the root, merging the range into
 * meeting_ at every node the lifetime touches and into covering_ where it covers the node whole.
 * span gathers the range sets a query must consult, and Span's methods search only those.
 */
#include "model_writer/occupancy.h"

#include <algorithm>
#include <iterator>

namespace zk::planner {
namespace {

using Ranges = std::map<int64_t, int64_t>;

// Adds [start, end], merged with every range it overlaps or touches.
void merge_into(Ranges& ranges, int64_t start, int64_t end) {
  auto it = ranges.upper_bound(start);
  // Steps back so that a range ending at start - 1 or later joins: adding [5, 7] to {2:4} yields
  // {2:7}.
  if (it != ranges.begin() && std::prev(it)->second >= start - 1) --it;
  while (it != ranges.end() && it->first <= end + 1) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = ranges.erase(it);
  }
  ranges.emplace(start, end);
}

// The last block of the range that meets [start, end], or -1.
int64_t blocking_end(const Ranges& ranges, int64_t start, int64_t end) {
  auto it = ranges.upper_bound(end);
  if (it == ranges.begin()) return -1;
  --it;
  // Ranges are disjoint, so if any range meets the query this one does, and it ends highest.
  return it->second >= start ? it->second : -1;
}

}  // namespace

Occupancy::Occupancy(int step_count)
    : step_count_(step_count), covering_(4 * size_t(std::max(step_count, 1))), meeting_(covering_.size()) {}

void Occupancy::add(int first, int last, int64_t start, int64_t count) {
  add(1, 0, step_count_ - 1, first, last, start, start + count - 1);
}

void Occupancy::add(int node, int low, int high, int first, int last, int64_t start, int64_t end) {
  if (last < low || high < first) return;
  merge_into(meeting_[node], start, end);
  if (first <= low && high <= last) {
    merge_into(covering_[node], start, end);
    return;
  }
  const int middle = low + (high - low) / 2;
  add(2 * node, low, middle, first, last, start, end);
  add(2 * node + 1, middle + 1, high, first, last, start, end);
}

Occupancy::Span Occupancy::span(int first, int last) const {
  Span span;
  collect(1, 0, step_count_ - 1, first, last, span);
  return span;
}

void Occupancy::collect(int node, int low, int high, int first, int last, Span& span) const {
  if (last < low || high < first) return;
  if (first <= low && high <= last) {
    if (!meeting_[node].empty()) span.sets_.push_back(&meeting_[node]);
    return;
  }
  // A layer covering this whole node covers every queried step inside it, so its set counts even
  // though the query only partly overlaps.
  if (!covering_[node].empty()) span.sets_.push_back(&covering_[node]);
  const int middle = low + (high - low) / 2;
  collect(2 * node, low, middle, first, last, span);
  collect(2 * node + 1, middle + 1, high, first, last, span);
}

int64_t Occupancy::Span::lowest_free(int64_t from, int64_t count) const {
  int64_t position = from;
  // Repeats until one full pass moves nothing: from 0 with count 3 and a range {1:2}, position
  // jumps to 3.
  for (bool moved = true; moved;) {
    moved = false;
    for (const Ranges* ranges : sets_) {
      for (int64_t end; (end = blocking_end(*ranges, position, position + count - 1)) >= 0;) {
        position = end + 1;
        moved = true;
      }
    }
  }
  return position;
}

bool Occupancy::Span::taken(int64_t block) const {
  return std::any_of(sets_.begin(), sets_.end(),
                     [block](const Ranges* ranges) { return blocking_end(*ranges, block, block) >= 0; });
}

}  // namespace zk::planner
