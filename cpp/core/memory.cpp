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

#if defined(__linux__)
// tracemalloc's C functions, which Python 3.11's header declares without C linkage.
extern "C" int trace_allocation(unsigned int domain, uintptr_t data, size_t size) __asm__("PyTraceMalloc_Track");
extern "C" int untrace_allocation(unsigned int domain, uintptr_t data) __asm__("PyTraceMalloc_Untrack");
#endif

}  // namespace

void populate(void* data, size_t size) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(data) + page - 1) / page * page;
  const auto end = (reinterpret_cast<uintptr_t>(data) + size) / page * page;
  if (end < begin + (size_t(256) << 10)) return;
  madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
#else
  (void)data;
  (void)size;
#endif
}

py::array fresh_array(const py::dtype& dtype, const Shape& shape) {
  size_t bytes = static_cast<size_t>(dtype.itemsize());
  for (int64_t size : shape) bytes *= static_cast<size_t>(size);
#if defined(__linux__)
  if (bytes >= kLargeArray) {
    void* data = std::malloc(bytes);
    if (data == nullptr) throw std::bad_alloc();
    // Reported to tracemalloc as numpy reports its own arrays.
    trace_allocation(kTraceDomain, reinterpret_cast<uintptr_t>(data), bytes);
    const py::capsule owner(data, [](void* memory) {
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

}  // namespace zk
