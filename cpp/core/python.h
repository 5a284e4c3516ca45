// Umbrella include of the façade: every module sees Python through these types.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

namespace zk {
namespace py = pybind11;

// A module by its import name; Python's own cache makes repeated calls cheap.
inline py::module_ import(const char* name) { return py::module_::import(name); }
}  // namespace zk
