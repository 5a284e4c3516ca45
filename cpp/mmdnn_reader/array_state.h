// numpy's pickle of an array, checked piece by piece before numpy sees it:
// numpy trusts the pieces it is given (a list too short for an object array is
// read past its end) and names what is wrong in its own terms only.
#pragma once

#include <string>

#include "core/python.h"
#include "core/record.h"

namespace zk::mmdnn_reader {

// A shape from the pickle: a tuple of at most 64 integers of 0 or more.
// ValueError naming `array` ("the array") and the entry otherwise.
Shape checked_shape(const py::handle& value, const std::string& array);

// The shape as Python writes a tuple: "(0, 4)", "(3,)".
std::string tuple_text(const Shape& shape);

// ValueError unless the extents of `shape` other than 0, with elements of
// `itemsize` bytes, span at most 2^63 - 1 bytes, as numpy requires of every
// array, an empty one too; `array` as for checked_shape.
void check_span(const Shape& shape, int64_t itemsize, const std::string& array);

// numpy's state of an array: (1, shape, element type, Fortran order, data), or
// the older form without the version. The element type must be one the
// pickle made through numpy.dtype.
struct ArrayState {
  py::tuple pieces;  // as given
  Shape shape;
  py::object element;  // the numpy dtype its stand-in holds
  int64_t itemsize = 0;
  // The state as ndarray.__setstate__ takes it: the element type itself.
  py::tuple for_numpy() const;
};

// ValueError when a piece is not what numpy writes; the data is checked by
// check_array_data once the array's size is known to be within bounds.
ArrayState checked_array_state(const py::handle& state);

// ValueError unless the data is what numpy writes for the shape and element
// type: exactly its bytes (or text of latin-1 characters, as Python 2 pickles
// read), a list of exactly its objects for an element type that holds objects.
void check_array_data(const ArrayState& state);

}  // namespace zk::mmdnn_reader
