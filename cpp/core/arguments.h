// Arguments that fit none of a bound function's parameter lists, refused in
// Python's own words (naming the argument at fault) rather than pybind11's
// list of overloads; and the check of a size given as an argument.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/python.h"

namespace zk {

// Bound as a function's last overload, which only calls that fit no other reach:
// TypeError "CALLEE(): missing a required argument: 'name'; it takes ...", with
// `parameters` in order, the first `required` of them without a default.
[[noreturn]] void refuse_arguments(const std::string& callee, const std::vector<std::string>& parameters,
                                   size_t required, const py::args& args, const py::kwargs& kwargs);

// Binds that refusal as the last overload of the class's constructor.
template <class Class>
void refuse_other_arguments(Class& cls, const std::string& callee, const std::vector<std::string>& parameters,
                            size_t required) {
  cls.def("__init__", [callee, parameters, required](const py::object&, const py::args& args,
                                                     const py::kwargs& kwargs) {
    refuse_arguments(callee, parameters, required, args, kwargs);
  });
}

// A model file holds each size of a shape as an int32.
constexpr int64_t kLargestGivenSize = std::numeric_limits<int32_t>::max();

// A size given as a whole number of any numeric type (an int, a numpy integer,
// a float such as 3.0) from 1 to kLargestGivenSize, as an int. Anything else is
// refused as "WHERE is ..., not ..." followed by `takes_text`: TypeError for what is
// no number (a bool included), ValueError for a number that is no such size.
py::int_ given_size(const py::handle& value, const std::string& where, const std::string& takes_text);

}  // namespace zk
