#include "core/permute.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/array.h"
#include "core/memory.h"
#include "core/parallel.h"

namespace zk {
namespace {

// Seen from the axis that becomes the last one (b): the input is A x B x C
// (the axes before b, b, the axes after it) and every (a, c) pair is one row
// of B elements in the output, at rows[a * C + c]. The output is written a
// cache line at a time: a run of kRun elements of one row, gathered from kRun
// input rows read side by side. `block` numbers one such run of one a.
template <class T>
struct RowCopy {
  static constexpr size_t kRun = 64 / sizeof(T);
  const T* in;
  T* out;
  size_t count_b, count_c;
  const std::vector<size_t>& rows;

  size_t blocks_per_a() const { return (count_b + kRun - 1) / kRun; }

  void copy(size_t block) const {
    const size_t a = block / blocks_per_a(), b0 = block % blocks_per_a() * kRun;
    const size_t run = std::min(kRun, count_b - b0);
    const T* column = in + (a * count_b + b0) * count_c;
    const size_t* row = rows.data() + a * count_c;
    for (size_t c = 0; c < count_c; ++c) {
      T* target = out + row[c] * count_b + b0;
      for (size_t k = 0; k < run; ++k) target[k] = column[k * count_c + c];
    }
  }
};

// Large arrays are faulted in and copied by several threads, in parts of at least this size.
constexpr size_t kPart = size_t(1) << 20;

template <class T>
void copy_rows(const void* in, void* out, size_t count_a, size_t count_b, size_t count_c,
               const std::vector<size_t>& rows) {
  const RowCopy<T> rowcopy{static_cast<const T*>(in), static_cast<T*>(out), count_b, count_c, rows};
  const size_t blocks = count_a * rowcopy.blocks_per_a();
  const size_t bytes = count_a * count_b * count_c * sizeof(T);
  const size_t parts = std::max<size_t>(1, std::min(blocks, bytes / kPart));
  in_parallel(parts, [&](size_t part) {
    for (size_t block = blocks * part / parts; block < blocks * (part + 1) / parts; ++block) rowcopy.copy(block);
  });
}

}  // namespace

py::array permuted_copy(const py::array& array, const Shape& axes) {
  const auto rank = static_cast<size_t>(array.ndim());
  const size_t item = static_cast<size_t>(array.itemsize());
  const char kind = array.dtype().kind();
  const bool numbers = kind == 'b' || kind == 'i' || kind == 'u' || kind == 'f' || kind == 'c';
  const bool native = numbers && (array.flags() & py::array::c_style) && axes.size() == rank && rank > 0 &&
                      (item == 1 || item == 2 || item == 4 || item == 8);
  if (!native) return np_call("ascontiguousarray", transpose(array, axes));
  Shape shape(rank);
  for (size_t i = 0; i < rank; ++i) shape[i] = array.shape(static_cast<py::ssize_t>(axes[i]));
  py::array out(array.dtype(), shape);
  if (out.size() == 0) return out;
  populate_in_parallel(out.mutable_data(), static_cast<size_t>(out.nbytes()));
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
  void* target = out.mutable_data();
  switch (item) {
    case 1: copy_rows<uint8_t>(in, target, count_a, count_b, count_c, rows); break;
    case 2: copy_rows<uint16_t>(in, target, count_a, count_b, count_c, rows); break;
    case 4: copy_rows<uint32_t>(in, target, count_a, count_b, count_c, rows); break;
    default: copy_rows<uint64_t>(in, target, count_a, count_b, count_c, rows); break;
  }
  return out;
}

}  // namespace zk
