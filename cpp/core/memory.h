// Fresh memory that is about to be written whole.
#pragma once

#include <cstddef>

namespace zk {

// Faults in the pages of `size` bytes at `data` by one request rather than one
// fault at a time while they are written (Linux; large spans only; elsewhere
// nothing). Huge pages are not asked for: in a fresh process on a busy machine
// the kernel's compaction to find them stalled the copy for longer than they saved.
void populate(void* data, size_t size);

}  // namespace zk
