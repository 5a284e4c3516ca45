/*
 * Turns absolute begin, end and step values into one Python slice per dimension, indexes the array
 * with the tuple of those slices, and copies the resulting view into a new array through
 * numpy.array.
 */
#include "core/array_cut.h"

#include "core/array.h"
#include "core/errors.h"

namespace zk {
namespace {

py::object index_or_none(int64_t index) {
  return index < 0 ? py::none() : py::reinterpret_steal<py::object>(PyLong_FromLongLong(index));
}

py::object range_of(int64_t begin, int64_t end, int64_t step) {
  // With a negative step a begin of -1 means no entry, so the slice becomes the empty 0:0:1.
  if (step < 0 && begin < 0) begin = end = 0, step = 1;
  py::object start = index_or_none(begin);
  // A negative stop would count from the end, so a reverse end of -1 becomes None, which runs to
  // the first entry: begin 3, end -1, step -1 gives 3, 2, 1, 0.
  py::object stop = step < 0 ? index_or_none(end) : py::int_(end);
  PyObject* slice = PySlice_New(start.ptr(), stop.ptr(), py::int_(step).ptr());
  if (slice == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(slice);
}

}  // namespace

py::array cut(const py::handle& array, const Shape& begin, const Shape& end, const Shape& steps) {
  if (begin.size() != end.size() || begin.size() != steps.size()) {
    raise_value_error("cut needs one begin, end and step per dimension");
  }
  py::tuple ranges(begin.size());
  for (size_t i = 0; i < begin.size(); ++i) ranges[i] = range_of(begin[i], end[i], steps[i]);
  return np_call("array", py::reinterpret_borrow<py::object>(array)[ranges]);
}

}  // namespace zk
