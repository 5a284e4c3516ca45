// The free blocks of one step as ordered ranges: bounded ranges below an open
// tail that reaches past every placed layer. Finding the first range from a
// position that holds a given count costs a logarithm, not a walk.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace zk::planner {

// Free blocks [first, last], both inclusive.
struct Range {
  int64_t first;
  int64_t last;
  int64_t size() const { return last - first + 1; }
};

class FreeRanges {
 public:
  // First free block of the open tail: every block from it on is free.
  int64_t tail() const { return tail_; }
  // The first bounded range beginning at `from` or later whose size is at least `size`.
  std::optional<Range> first_holding(int64_t from, int64_t size) const;
  // Blocks [start, start + count - 1] are taken; they lie in one free range or in the tail.
  void take(int64_t start, int64_t count);
  // Blocks [start, start + count - 1] are free again; joined with free neighbours.
  void release(int64_t start, int64_t count);

 private:
  struct Node {
    Range range;
    uint32_t priority;
    int left = -1;
    int right = -1;
    int64_t largest = 0;  // the largest range size in this subtree
  };

  int make(Range range);
  void refresh(int node);
  std::pair<int, int> split(int node, int64_t first);  // (ranges before `first`, the rest)
  int join(int left, int right);
  void insert(Range range);
  void erase(int64_t first);
  std::optional<Range> last_before(int64_t position) const;  // the range beginning last at or before it
  int find(int node, int64_t from, int64_t size) const;

  std::vector<Node> nodes_;
  std::vector<int> unused_;
  int root_ = -1;
  int64_t tail_ = 0;
  uint32_t seed_ = 2463534242u;
};

}  // namespace zk::planner
