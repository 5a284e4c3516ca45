// Fresh memory that is about to be written whole.
#pragma once

#include <cstddef>

#include "core/python.h"
#include "core/record.h"

namespace zk {

// Faults in the pages of `size` bytes at `data` by one request rather than one
// fault at a time while they are written (Linux; large spans only; elsewhere
// nothing). The pages stay the base size: no huge pages are asked for.
void populate(void* data, size_t size);

// A new C-ordered array of `dtype` and `shape`, its memory faulted in. A large
// one is allocated here rather than by numpy, which asks for huge pages on its
// large arrays: on a VM that hands freed memory back to its host, their first
// touch costs far more kernel time than base pages do.
py::array fresh_array(const py::dtype& dtype, const Shape& shape);

// The large fresh_array whose memory `array` views whole and alone: `array`
// is held by no more than the `holders` references its caller counts, and
// the array it views by `array` only, so values written into that memory
// reach no other array. None for any other array.
py::object sole_fresh_array(const py::handle& array, Py_ssize_t holders);

}  // namespace zk
