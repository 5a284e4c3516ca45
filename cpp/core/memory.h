// Fresh memory that is about to be written whole.
#pragma once

#include <cstddef>

#include "core/python.h"
#include "core/record.h"

namespace zk {

// Faults in the pages of `size` bytes at `data` by one request rather than one
// fault at a time while they are written (Linux; large spans only; elsewhere
// nothing). Spans of whole huge pages are asked for in huge pages, as numpy
// asks for its large arrays: one fault per 2 MiB instead of 512.
void populate(void* data, size_t size);

// A new C-ordered array of `dtype` and `shape`, its memory faulted in. A large
// one starts on a huge page boundary, so that all but its last part is faulted
// in as huge pages (numpy's own large arrays start anywhere, and the huge pages
// a span fits depend on where it starts).
py::array fresh_array(const py::dtype& dtype, const Shape& shape);

}  // namespace zk
