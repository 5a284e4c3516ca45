// What one import may make in memory beyond views of its files' bytes: data a
// reader makes up, spreads, fills, unpickles or reads again, and each further
// reference to shared data (every reference becomes data of its own in a
// converted model). A few bytes of a model can ask for gigabytes; the bound
// grows with the model files' total size.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

#include "core/python.h"
#include "core/record.h"

namespace zk::importing {

// Where an array's data lies and how long it is: views of the same bytes share it.
std::string memory_key(const py::handle& array);

// The bound an import's made and computed data share: a multiple of the
// model files' total size, never below a floor that small models need.
int64_t import_bound(uint64_t file_bytes);

class ImportBudget {
 public:
  explicit ImportBudget(uint64_t file_bytes = 0);
  // A bound of `times` the files' size, never below `least` bytes.
  ImportBudget(uint64_t file_bytes, int64_t times, int64_t least);

  int64_t total() const { return total_; }
  // What is left of the bound.
  int64_t room() const { return total_ - spent_; }
  // Takes `bytes` for `what` ("Variable w's random data"); ValueError past the
  // bound, before anything is made.
  void charge(int64_t bytes, const std::string& what);
  // An array of `shape` (negative extents count as empty) and `itemsize`.
  void charge_shape(const Shape& shape, int64_t itemsize, const std::string& what);
  // charge for `bytes`, with the text `what()` made only for a refusal: one
  // made for each of many small arrays costs more than their check.
  template <class What>
  void charge_named(int64_t bytes, const What& what) {
    if (bytes < 0 || bytes > room()) refuse(what());
    spent_ += bytes;
  }
  // The bytes of an array of `shape` (negative extents count as empty) and
  // `itemsize`; INT64_MAX past it.
  static int64_t shape_bytes(const Shape& shape, int64_t itemsize);
  // An array that becomes data of the model: its first reference is free (it
  // was charged when made, or is a view of a file), every further reference to
  // the same memory is charged.
  void charge_reference(const py::handle& array, const std::string& what);
  // The ValueError `charge` raises past the bound, for `what` that would take
  // more than the room left.
  [[noreturn]] void refuse(const std::string& what) const;

 private:
  uint64_t file_bytes_;
  int64_t times_;
  int64_t least_;
  int64_t total_;
  int64_t spent_ = 0;
  std::unordered_set<std::string> referenced_;
};

// Uniform random float32 values in [0, 1) of `shape` from numpy's global
// generator: the values random_sample(shape).astype(float32) gives, drawn in
// pieces so that no float64 array of the whole shape is held.
py::array random_float32(const Shape& shape);

// The bytes of a kernel of `shape` and `itemsize` spread for two dilation
// factors along `axes`: (size - 1) * factor + 1 on each.
int64_t spread_kernel_bytes(const Shape& shape, int64_t itemsize, size_t axis_1, size_t axis_2, int64_t factor_1,
                            int64_t factor_2);

}  // namespace zk::importing
