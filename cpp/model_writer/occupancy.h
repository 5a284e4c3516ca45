// Blocks taken by placed layers over spans of steps, for placing one layer at
// a time over its whole lifetime: a segment tree over the steps whose nodes
// hold merged block ranges, so that a lifetime meets a logarithmic number of
// range sets instead of every step it spans.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

namespace zk::planner {

class Occupancy {
 public:
  explicit Occupancy(int step_count);

  // Blocks [start, start + count - 1] are taken at steps first..last.
  void add(int first, int last, int64_t start, int64_t count);

  // The block sets that together hold everything taken at some step of first..last.
  class Span {
   public:
    // The lowest position from `from` on where `count` blocks are free at every step of the span.
    int64_t lowest_free(int64_t from, int64_t count) const;
    bool taken(int64_t block) const;

   private:
    friend class Occupancy;
    std::vector<const std::map<int64_t, int64_t>*> sets_;
  };
  Span span(int first, int last) const;

 private:
  void add(int node, int low, int high, int first, int last, int64_t start, int64_t end);
  void collect(int node, int low, int high, int first, int last, Span& span) const;

  int step_count_;
  // Per tree node, merged ranges (first block -> last block): `covering_` of the
  // layers whose lifetime covers the node's steps but not its parent's,
  // `meeting_` of those of the node and of every node below it.
  std::vector<std::map<int64_t, int64_t>> covering_;
  std::vector<std::map<int64_t, int64_t>> meeting_;
};

}  // namespace zk::planner
