#include "core/permute.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/memory.h"

namespace zk {
namespace {

constexpr size_t kLine = 64;

// Seen from the axis that becomes the last one (b): the input is A x B x C
// (the axes before b, b, the axes after it) and every (a, c) pair is one row
// of B elements in the output, at rows[a * C + c]. The output is written a
// cache line at a time: a run of kRun elements of one row, gathered from kRun
// input rows read side by side, with ordinary stores: the output was just
// populated, and lines stored past the caches measured slower.
template <class T>
void copy_rows(const T* in, T* out, size_t count_a, size_t count_b, size_t count_c, const std::vector<size_t>& rows) {
  constexpr size_t kRun = kLine / sizeof(T);
  for (size_t a = 0; a < count_a; ++a) {
    const T* matrix = in + a * count_b * count_c;
    const size_t* row = rows.data() + a * count_c;
    for (size_t b0 = 0; b0 < count_b; b0 += kRun) {
      const size_t run = std::min(kRun, count_b - b0);
      const T* column = matrix + b0 * count_c;
      for (size_t c = 0; c < count_c; ++c) {
        T* target = out + row[c] * count_b + b0;
        for (size_t k = 0; k < run; ++k) target[k] = column[k * count_c + c];
      }
    }
  }
}

// Arrays copied here rather than by numpy.
bool copied_here(const py::array& array, const Shape& axes) {
  const auto rank = static_cast<size_t>(array.ndim());
  const size_t item = static_cast<size_t>(array.itemsize());
  const char kind = array.dtype().kind();
  const bool numbers = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
  return numbers && (array.flags() & py::array::c_style) && axes.size() == rank && rank > 0 &&
         (item == 1 || item == 2 || item == 4 || item == 8);
}

Shape permuted_shape(const py::array& array, const Shape& axes) {
  Shape shape(axes.size());
  for (size_t i = 0; i < axes.size(); ++i) shape[i] = array.shape(static_cast<py::ssize_t>(axes[i]));
  return shape;
}

// The values of `array` (copied_here) permuted by `axes` into `target`, which holds `shape`.
void permute_into(const py::array& array, const Shape& axes, const Shape& shape, void* target) {
  const auto rank = static_cast<size_t>(array.ndim());
  // Output strides in elements, per input axis.
  std::vector<size_t> stride(rank);
  size_t running = 1;
  for (size_t i = rank; i-- > 0;) {
    stride[static_cast<size_t>(axes[i])] = running;
    running *= static_cast<size_t>(shape[i]);
  }
  const size_t b_axis = static_cast<size_t>(axes[rank - 1]);
  size_t count_a = 1, count_c = 1;
  for (size_t i = 0; i < rank; ++i) {
    if (i < b_axis) count_a *= static_cast<size_t>(array.shape(i));
    if (i > b_axis) count_c *= static_cast<size_t>(array.shape(i));
  }
  const auto count_b = static_cast<size_t>(array.shape(static_cast<py::ssize_t>(b_axis)));
  // Each row's index, its input axes but b counted in input order.
  std::vector<size_t> rows(count_a * count_c);
  std::vector<size_t> index(rank, 0);
  size_t offset = 0;
  for (size_t& row : rows) {
    row = offset / count_b;
    for (size_t i = rank; i-- > 0;) {
      if (i == b_axis) continue;
      offset += stride[i];
      if (++index[i] < static_cast<size_t>(array.shape(i))) break;
      offset -= stride[i] * index[i];
      index[i] = 0;
    }
  }
  const void* in = array.data();
  switch (array.itemsize()) {
    case 1: copy_rows(static_cast<const uint8_t*>(in), static_cast<uint8_t*>(target), count_a, count_b, count_c, rows); break;
    case 2: copy_rows(static_cast<const uint16_t*>(in), static_cast<uint16_t*>(target), count_a, count_b, count_c, rows); break;
    case 4: copy_rows(static_cast<const uint32_t*>(in), static_cast<uint32_t*>(target), count_a, count_b, count_c, rows); break;
    default: copy_rows(static_cast<const uint64_t*>(in), static_cast<uint64_t*>(target), count_a, count_b, count_c, rows); break;
  }
}

}  // namespace

py::array permuted_copy(const py::array& array, const Shape& axes) {
  if (!copied_here(array, axes)) return np_call("ascontiguousarray", transpose(array, axes));
  const Shape shape = permuted_shape(array, axes);
  py::array out = fresh_array(array.dtype(), shape);
  if (out.size() != 0) permute_into(array, axes, shape, out.mutable_data());
  return out;
}

char* PermuteScratch::room(size_t bytes) {
  if (bytes > size_) {
    data_.reset();  // the smaller room goes before the larger one is taken
    data_.reset(new char[bytes]);
    size_ = bytes;
  }
  return data_.get();
}

py::array permuted_in_place(const py::handle& array, const Shape& axes, Py_ssize_t holders, PermuteScratch& scratch) {
  const py::object memory = sole_fresh_array(array, holders);
  if (memory.is_none()) return permuted_copy(as_array(array), axes);
  const auto values = py::reinterpret_borrow<py::array>(array);
  if (!copied_here(values, axes) || values.size() == 0) return permuted_copy(values, axes);
  const Shape shape = permuted_shape(values, axes);
  const auto bytes = static_cast<size_t>(values.nbytes());
  char* permuted = scratch.room(bytes);
  permute_into(values, axes, shape, permuted);
  // The fresh array is read-only to Python only; its memory is this library's.
  void* data = const_cast<void*>(values.data());
  std::memcpy(data, permuted, bytes);
  return py::array(values.dtype(), shape, data, py::reinterpret_borrow<py::array>(memory).base());
}

}  // namespace zk
