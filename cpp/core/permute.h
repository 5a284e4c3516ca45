// Axis permutations of arrays copied in cache-sized tiles.
#pragma once

#include <cstddef>
#include <memory>

#include "core/python.h"
#include "core/record.h"

namespace zk {

// numpy's ascontiguousarray(transpose(array, axes)), the same values in a new
// array; a C-contiguous array of numbers of 1, 2, 4 or 8 bytes each is copied
// here tile by tile, anything else by numpy.
py::array permuted_copy(const py::array& array, const Shape& axes);

// Room for one permuted array at a time, reused from one array to the next.
class PermuteScratch {
 public:
  char* room(size_t bytes);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
};

// permuted_copy's values, put back into the memory of `array` where `array`
// alone views a large fresh_array (sole_fresh_array, with `holders`): the
// result views that memory, and no fresh memory is faulted in for it. Other
// arrays are copied as permuted_copy copies them.
py::array permuted_in_place(const py::handle& array, const Shape& axes, Py_ssize_t holders, PermuteScratch& scratch);

}  // namespace zk
