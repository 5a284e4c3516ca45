// numpy pickles an element type as dtype(spec, align, copy) followed by its
// state (byte order; sizes and flags). numpy's own __setstate__ ends the
// process on a malformed state, so the weight file's element types are made
// behind a stand-in whose state is checked before it applies.
#pragma once

#include <optional>

#include "core/python.h"

namespace zk::mmdnn_reader {

// What find_class gives for numpy.dtype: a function making a stand-in that
// holds the element type as its `dtype` (numpy.dtype(stand_in) gives it back).
// Arguments other than numpy's (a name, then two booleans, or 0 and 1 as older
// numpy wrote them) and a state other than that of a plain element type (byte
// order only, sizes and flags its own) are refused with ValueError.
py::object dtype_maker();

// The element type a stand-in holds; nullopt for anything else.
std::optional<py::object> made_element_type(const py::handle& value);

}  // namespace zk::mmdnn_reader
