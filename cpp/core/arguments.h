// Arguments that fit none of a bound function's parameter lists, refused in
// Python's own words (naming the argument at fault) rather than pybind11's
// list of overloads.
#pragma once

#include <string>
#include <vector>

#include "core/python.h"

namespace zk {

// Bound as a function's last overload, which only calls that fit no other reach:
// TypeError "CALLEE(): missing a required argument: 'name'; it takes ...", with
// `parameters` in order, the first `required` of them without a default.
[[noreturn]] void refuse_arguments(const std::string& callee, const std::vector<std::string>& parameters,
                                   size_t required, const py::args& args, const py::kwargs& kwargs);

}  // namespace zk
