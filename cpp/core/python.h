// Umbrella include of the façade: every module sees Python through these types.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace zk {
namespace py = pybind11;

// A module by its import name. One already in sys.modules is taken as it is,
// without importing its package first (the convert command loads onnx's
// messages without the rest of the onnx package).
inline py::module_ import(const char* name) {
  PyObject* loaded = PyImport_GetModule(py::str(name).ptr());
  if (loaded != nullptr) return py::reinterpret_steal<py::module_>(loaded);
  if (PyErr_Occurred()) throw py::error_already_set();
  return py::module_::import(name);
}

// Python's truth test of a value; an error raised by its __bool__ propagates.
inline bool truthy(const py::handle& value) {
  const int truth = PyObject_IsTrue(value.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth != 0;
}

// The next item of a Python iterator (itertools.count and the like).
inline py::object next_item(const py::handle& iterator) {
  PyObject* item = PyIter_Next(iterator.ptr());
  if (item == nullptr) {
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_StopIteration);
    throw py::error_already_set();
  }
  return py::reinterpret_steal<py::object>(item);
}

// The type of a value, as Python names it ("str", "tuple").
inline std::string type_name(const py::handle& value) {
  return py::str(py::type::of(value).attr("__name__")).cast<std::string>();
}

// A list or a tuple, the sequences an argument of names or pairs is taken as.
inline bool is_list_or_tuple(const py::handle& value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// A new list holding the items of `names`.
inline py::list copy_list(const py::handle& names) {
  auto copy = py::reinterpret_steal<py::list>(PySequence_List(names.ptr()));
  if (!copy) throw py::error_already_set();
  return copy;
}
}  // namespace zk
