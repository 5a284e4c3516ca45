#include "mmdnn_reader/weight_dtype.h"

#include <optional>
#include <set>

#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/pickle_values.h"

namespace zk::mmdnn_reader {
namespace {

// numpy's state of a plain element type: (3, byte order, None, None, None,
// item size, alignment, flags), the sizes -1 where the type fixes them.
bool plain_state(const py::object& type, const py::handle& state) {
  if (!type.attr("fields").is_none() || !type.attr("subdtype").is_none()) return false;
  if (!PyTuple_CheckExact(state.ptr()) || py::len(state) != 8) return false;
  const auto entries = py::reinterpret_borrow<py::tuple>(state);
  const auto own_or_unset = [&](size_t i, const char* attribute) {
    const std::optional<int64_t> number = exact_int(entries[i]);
    return number && (*number == -1 || *number == type.attr(attribute).cast<int64_t>());
  };
  static const std::set<std::string> orders{"<", ">", "|", "="};
  return exact_int(entries[0]) == 3 && PyUnicode_CheckExact(entries[1].ptr()) &&
         orders.count(entries[1].cast<std::string>()) > 0 && entries[2].is_none() && entries[3].is_none() &&
         entries[4].is_none() && own_or_unset(5, "itemsize") && own_or_unset(6, "alignment") &&
         exact_int(entries[7]) == type.attr("flags").cast<int64_t>();
}

void apply_state(const py::object& self, const py::object& state) {
  const py::object type = self.attr("dtype");
  if (!plain_state(type, state)) {
    raise_value_error("an element type is rebuilt from a state that is not that of a plain numpy type");
  }
  const std::string order = py::reinterpret_borrow<py::tuple>(state)[1].cast<std::string>();
  if (order == "<" || order == ">") self.attr("dtype") = type.attr("newbyteorder")(order);
}

// The class of the stand-ins, made once.
const py::object& stand_in_type() {
  static const auto* stand_in = new py::object([] {
    py::dict members;
    // Bound as a plain function: pybind11 takes one named __setstate__ for a constructor.
    members["__setstate__"] = py::reinterpret_steal<py::object>(
        PyInstanceMethod_New(py::cpp_function(apply_state, py::name("checked_setstate")).ptr()));
    const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
    return type("WeightDtype", py::make_tuple(import("builtins").attr("object")), members);
  }());
  return *stand_in;
}

}  // namespace

py::object dtype_maker() {
  // numpy pickles an element type as dtype(name, False, True); before it wrote
  // the flags as the integers 0 and 1.
  return py::cpp_function([](const py::args& arguments) {
    const bool as_numpy_pickles =
        py::len(arguments) == 3 && PyUnicode_CheckExact(arguments[0].ptr()) &&
        ((PyBool_Check(arguments[1].ptr()) && PyBool_Check(arguments[2].ptr())) ||
         (exact_int(arguments[1]) == 0 && exact_int(arguments[2]) == 1));
    if (!as_numpy_pickles) raise_value_error("an element type is made otherwise than numpy pickles one");
    // numpy reads a name holding a comma as fields or a shape, in time and
    // memory that grow with the name (a 1 MB one: seconds, hundreds of MB);
    // its pickles name such a type 'V' and bring its fields in the state.
    PyObject* name = arguments[0].ptr();
    if (PyUnicode_FindChar(name, ',', 0, PyUnicode_GET_LENGTH(name), 1) >= 0) {
      raise_value_error("an element type is named " + quoted(arguments[0]) +
                        ", which numpy reads as fields or a shape, where its pickles name one plain type");
    }
    py::object made = stand_in_type()();
    try {
      made.attr("dtype") = numpy().attr("dtype")(*arguments);
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_TypeError)) throw;
      raise_value_error("an element type is named " + quoted(arguments[0]) + ", which names no numpy type");
    }
    return made;
  });
}

std::optional<py::object> made_element_type(const py::handle& value) {
  if (!py::type::of(value).is(stand_in_type())) return std::nullopt;
  return py::object(value.attr("dtype"));
}

}  // namespace zk::mmdnn_reader
