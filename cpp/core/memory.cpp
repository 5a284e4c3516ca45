/*
 * Allocates new numpy arrays whose pages are faulted in up front, and later recognises them.
 * fresh_array sizes the array in bytes; on Linux a large one comes from malloc, tracked by
 * tracemalloc and owned by a named capsule that untracks and frees it, while others come from
 * numpy, and both pass through populate. sole_fresh_array follows a view to its base array and
 * that array's base capsule, checking reference counts and the capsule name.
 */
#include "core/memory.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace zk {
namespace {

constexpr size_t kLargeArray = size_t(2) << 20;
constexpr unsigned int kTraceDomain = 0x7a6b;  // ours, beside numpy's
// The name of the capsules that own fresh_array's large arrays.
constexpr const char* kFreshMemory = "zorvane_kfm.fresh_memory";

#if defined(__linux__)
// tracemalloc's C functions, which Python 3.11's header declares without C linkage.
extern "C" int trace_allocation(unsigned int domain, uintptr_t data, size_t size) __asm__("PyTraceMalloc_Track");
extern "C" int untrace_allocation(unsigned int domain, uintptr_t data) __asm__("PyTraceMalloc_Untrack");
#endif

}  // namespace

void populate(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  // begin is rounded up and end down to page boundaries, so only whole pages inside the span are
  // advised: with 4096-byte pages, data 0x1010 and size 0x3000 give begin 0x2000 and end 0x4000.
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
  // A span holding no whole page has end below begin, so this test also returns before end - begin
  // could wrap.
  if (end < begin + (size_t(256) << 10)) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

py::array fresh_array(const py::dtype& dtype, const Shape& shape) {
  // The product of itemsize and every dimension: float32 of shape 1024 x 512 gives 2 MiB, the
  // large path; any zero dimension gives zero and the numpy path.
  size_t bytes = static_cast<size_t>(dtype.itemsize());
  for (int64_t size : shape) bytes *= static_cast<size_t>(size);
#if defined(__linux__)
  if (bytes >= kLargeArray) {
    void* data = std::malloc(bytes);
    if (data == nullptr) throw std::bad_alloc();
    // Reported to tracemalloc as numpy reports its own arrays.
    trace_allocation(kTraceDomain, reinterpret_cast<uintptr_t>(data), bytes);
    // The capsule's destructor runs once no array refers to it, untracking under the same domain
    // before freeing.
    const py::capsule owner(data, kFreshMemory, [](void* memory) {
      untrace_allocation(kTraceDomain, reinterpret_cast<uintptr_t>(memory));
      std::free(memory);
    });
    populate(data, bytes);
    return py::array(dtype, shape, data, owner);
  }
#endif
  py::array values(dtype, shape);
  populate(values.mutable_data(), bytes);
  return values;
}

py::object sole_fresh_array(const py::handle& array, Py_ssize_t holders) {
  // A value that is not an array, or that has more references than the caller accounts for, is
  // never reused.
  if (!py::isinstance<py::array>(array) || Py_REFCNT(array.ptr()) > holders) return py::none();
  const auto view = py::reinterpret_borrow<py::array>(array);
  // base() returns a new reference, one of the two counts the check below expects.
  py::object base = view.base();
  // Held here and by `array`, by nothing else.
  if (!base || !py::isinstance<py::array>(base) || Py_REFCNT(base.ptr()) != 2) return py::none();
  const auto owner = py::reinterpret_borrow<py::array>(base);
  const py::object memory = owner.base();
  // Only the exact capsule type with fresh_array's name matches, so memory numpy allocated is
  // never taken.
  if (!memory || !PyCapsule_CheckExact(memory.ptr()) || !PyCapsule_IsValid(memory.ptr(), kFreshMemory)) {
    return py::none();
  }
  // Both C-ordered with equal start and byte count means the view covers the whole allocation; the
  // owner array, not the view, is returned.
  const bool whole = (view.flags() & py::array::c_style) && (owner.flags() & py::array::c_style) &&
                     view.data() == owner.data() && view.nbytes() == owner.nbytes();
  return whole ? base : py::none();
}

}  // namespace zk
