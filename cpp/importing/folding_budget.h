// Folding computes values in memory while importing. Each value is bounded on
// its own; the budget bounds what the values of one import hold together, so
// that many bounded operators in a small file cannot add up to gigabytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/python.h"
#include "core/record.h"

namespace zk::importing {

class FoldingBudget {
 public:
  // The budget grows with the model: folding may turn its stored data into
  // wider numbers (int8 into float32) several times over.
  explicit FoldingBudget(size_t file_size = 0);

  // Whether a value of that shape is small enough to compute at all: the
  // temporaries of quantized folding take tens of bytes an element, so a small
  // file may fold fewer elements at once than a large one.
  bool can_fold(const Shape& shape) const;
  // Whether `bytes` more fit in what is left.
  bool fits(int64_t bytes) const { return bytes <= total_ - spent_; }
  // ValueError naming the node when a value of `bytes` would not fit in what is left.
  void require(int64_t bytes, const std::string& node) const;
  // Takes what a node's folded value newly holds in memory (its own data, not
  // a view of another value), once per node; ValueError naming the node past
  // the budget.
  void spend(const py::handle& value, const std::string& node);

 private:
  int64_t total_;
  int64_t most_elements_;
  int64_t spent_ = 0;
  std::unordered_set<std::string> charged_;
};

}  // namespace zk::importing
