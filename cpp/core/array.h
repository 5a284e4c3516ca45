// numpy through its own functions: folding must give numpy's exact values and types.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "core/python.h"
#include "core/record.h"

namespace zk {

py::module_ numpy();

// numpy.<function>(args...), e.g. np_call("add", a, b).
template <class... Args>
py::object np_call(const char* function, Args&&... args) {
  return numpy().attr(function)(std::forward<Args>(args)...);
}

// The numpy element type named `name` ("int8", "float32", ...).
py::object dtype(const char* name);
// The numpy scalar type itself (numpy.float32, ...), as records store an element type.
py::object scalar_type(const char* name);
std::string dtype_name(const py::handle& array_or_dtype);
// Bytes per element of an element type (a dtype, a scalar type or its name).
int64_t dtype_itemsize(const py::handle& dtype_like);
bool is_array(const py::handle& value);
// The value of a number or an array of one element, as a double; none where
// `values` holds another count or is no array.
std::optional<double> single_value(const py::handle& values);
Shape array_shape(const py::handle& array);
py::array as_array(const py::handle& value);
py::array as_array(const py::handle& value, const char* dtype_name);
// The entries of an array of integers (booleans too), flattened, as 64-bit
// integers. ValueError beginning with `owner` when it holds numbers of another
// kind ("... holds float32 values, not integers") or an integer past int64.
Shape integer_entries(const py::handle& values, const std::string& owner);
py::array transpose(const py::handle& array, const Shape& permutation);
py::array reshape(const py::handle& array, const Shape& shape);

// numpy's floating-point warnings off while it lives: what is folded at import
// time takes the values the runtime computes (an overflow gives inf, 0/0 nan),
// and a warning would print numpy's words pointing into the caller's code.
// An error while the settings come back (an interrupt that came meanwhile) is
// thrown to the caller, unless another error is already on its way out.
class QuietNumpy {
 public:
  QuietNumpy();
  ~QuietNumpy() noexcept(false);
  QuietNumpy(const QuietNumpy&) = delete;
  QuietNumpy& operator=(const QuietNumpy&) = delete;

 private:
  py::object saved_;
  int errors_at_start_;
};

}  // namespace zk
