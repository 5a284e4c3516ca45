/*
 * Caps what one import may make in memory at `times` the files' bytes, never under 256 MiB, using
 * multiplications that saturate at INT64_MAX instead of wrapping. An ImportBudget counts what it
 * has spent against that total. Each charge checks the room left before adding, so a refused
 * charge leaves the spent count unchanged. charge_reference charges only repeated references to
 * the same memory.
 */
#include "importing/import_budget.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"

namespace zk::importing {
namespace {

using namespace pybind11::literals;

constexpr int64_t kLeastBound = int64_t{256} << 20;
constexpr int64_t kTimesFileSize = 8;

int64_t saturating_multiply(int64_t a, int64_t b) {
  int64_t product = 0;
  return __builtin_mul_overflow(a, b, &product) ? INT64_MAX : product;
}

int64_t bound(uint64_t file_bytes, int64_t times, int64_t least) {
  // File sizes above INT64_MAX / 16 are clamped so the cast cannot turn negative. With 8 times:
  // 100 MiB of files gives 800 MiB, but 10 MiB gives only 80 MiB, so the 256 MiB floor applies.
  const auto size = static_cast<int64_t>(std::min<uint64_t>(file_bytes, INT64_MAX / 16));
  return std::max(least, saturating_multiply(times, size));
}

}  // namespace

std::string memory_key(const py::handle& array) {
  const py::dict interface = array.attr("__array_interface__");
  // The key is the data pointer from the array interface plus nbytes. Two views with the same
  // start and length share a key; a view of half the bytes does not.
  return py::str(interface["data"][py::int_(0)]).cast<std::string>() + ":" +
         py::str(array.attr("nbytes")).cast<std::string>();
}

int64_t import_bound(uint64_t file_bytes) { return bound(file_bytes, kTimesFileSize, kLeastBound); }

ImportBudget::ImportBudget(uint64_t file_bytes) : ImportBudget(file_bytes, kTimesFileSize, kLeastBound) {}

ImportBudget::ImportBudget(uint64_t file_bytes, int64_t times, int64_t least)
    : file_bytes_(file_bytes), times_(times), least_(least), total_(bound(file_bytes, times, least)) {}

void ImportBudget::charge(int64_t bytes, const std::string& what) {
  charge_named(bytes, [&what] { return what; });
}

void ImportBudget::refuse(const std::string& what) const {
  raise_value_error(what + " would bring the data this import makes past " + std::to_string(total_) + " bytes (" +
                    std::to_string(times_) + " times the model files' " + std::to_string(file_bytes_) +
                    ", at least " + std::to_string(least_) + "): the model asks for too much data to convert");
}

int64_t ImportBudget::shape_bytes(const Shape& shape, int64_t itemsize) {
  int64_t bytes = itemsize;
  // A negative extent counts as 0, so any empty axis gives 0 bytes. For example, [2, 3] with
  // itemsize 4 gives 24.
  for (const int64_t extent : shape) bytes = saturating_multiply(bytes, std::max<int64_t>(extent, 0));
  return bytes;
}

void ImportBudget::charge_shape(const Shape& shape, int64_t itemsize, const std::string& what) {
  charge(shape_bytes(shape, itemsize), what);
}

void ImportBudget::charge_reference(const py::handle& array, const std::string& what) {
  if (!is_array(array)) return;
  // insert succeeds only the first time a key is seen, so that reference is free and each later
  // one pays nbytes. Handles that are not arrays are never charged.
  if (referenced_.insert(memory_key(array)).second) return;
  charge(array.attr("nbytes").cast<int64_t>(), what);
}

py::array random_float32(const Shape& shape) {
  constexpr int64_t kPiece = int64_t{1} << 20;
  const py::object random_sample = numpy().attr("random").attr("random_sample");
  py::array values = np_call("empty", py::cast(shape), "dtype"_a = dtype("float32"));
  const py::object flat = values.attr("reshape")(-1);
  const auto count = flat.attr("size").cast<int64_t>();
  // Pieces of 2^20 values keep each float64 draw to 8 MiB. The flat reshape of the freshly made
  // contiguous array writes through into `values`, cast to float32.
  for (int64_t start = 0; start < count; start += kPiece) {
    const int64_t stop = std::min(count, start + kPiece);
    flat.attr("__setitem__")(py::slice(start, stop, 1), random_sample(stop - start));
  }
  return values;
}

int64_t spread_kernel_bytes(const Shape& shape, int64_t itemsize, size_t axis_1, size_t axis_2, int64_t factor_1,
                            int64_t factor_2) {
  int64_t bytes = itemsize;
  for (size_t axis = 0; axis < shape.size(); ++axis) {
    int64_t size = std::max<int64_t>(shape[axis], 0);
    const int64_t factor = axis == axis_1 ? factor_1 : axis == axis_2 ? factor_2 : 1;
    // A factor below 1 counts as 1, and the clamp keeps the +1 from overflowing. For example, [3,
    // 3, 8, 16] with itemsize 4 and factor 2 on axes 0 and 1 gives 5 * 5 * 8 * 16 * 4 = 12800
    // bytes.
    if (size > 0) size = std::min(saturating_multiply(size - 1, std::max<int64_t>(factor, 1)), INT64_MAX - 1) + 1;
    bytes = saturating_multiply(bytes, size);
  }
  return bytes;
}

}  // namespace zk::importing
