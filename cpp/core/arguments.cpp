#include "core/arguments.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "core/errors.h"

namespace zk {
namespace {

// "graph, name, then optionally mem_map, opt_map"
std::string takes(const std::vector<std::string>& parameters, size_t required) {
  std::string text;
  for (size_t i = 0; i < parameters.size(); ++i) {
    const char* before = i == 0 ? "" : i == required ? ", then optionally " : ", ";
    text += before + parameters[i];
  }
  return text;
}

// Python's check of the arguments against the parameters; its TypeError's words.
std::string mismatch(const std::vector<std::string>& parameters, size_t required, const py::args& args,
                     const py::kwargs& kwargs) {
  const py::object parameter = import("inspect").attr("Parameter");
  const py::object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
  py::list listed;
  for (size_t i = 0; i < parameters.size(); ++i) {
    // Any default serves: only whether a parameter has one matters to the check.
    listed.append(i < required ? parameter(parameters[i], kind)
                               : parameter(parameters[i], kind, py::arg("default") = py::none()));
  }
  try {
    import("inspect").attr("Signature")(listed).attr("bind")(*args, **kwargs);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_TypeError)) throw;
    return py::str(error.value());
  }
  return "its arguments fit none of its parameters";
}

// An int for what Python takes as an index (an int, a numpy integer), not a bool.
std::optional<py::int_> as_index(const py::handle& value) {
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) return std::nullopt;
  PyObject* index = PyNumber_Index(value.ptr());
  if (index != nullptr) return py::reinterpret_steal<py::int_>(index);
  // numpy arrays of other than one integer are no index
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw py::error_already_set();
  PyErr_Clear();
  return std::nullopt;
}

// A float for a real number of another type (a float, a numpy float, a
// Fraction, a Decimal, which Python counts no Real), not a bool. A NaN that
// float() refuses (a Decimal's signalling one) is a NaN all the same.
std::optional<double> as_real(const py::handle& value) {
  if (PyBool_Check(value.ptr())) return std::nullopt;
  const bool decimal = py::isinstance(value, import("decimal").attr("Decimal"));
  if (!decimal && !py::isinstance(value, import("numbers").attr("Real"))) return std::nullopt;
  if (decimal && value.attr("is_nan")().cast<bool>()) return std::numeric_limits<double>::quiet_NaN();
  return py::float_(py::reinterpret_borrow<py::object>(value)).cast<double>();
}

[[noreturn]] void refuse_size(const py::handle& value, const std::string& where, const std::string& why,
                              const std::string& takes_text) {
  raise_value_error(where + " is " + py::str(value).cast<std::string>() + ", " + why + takes_text);
}

}  // namespace

void refuse_arguments(const std::string& callee, const std::vector<std::string>& parameters, size_t required,
                      const py::args& args, const py::kwargs& kwargs) {
  raise_type_error(callee + "(): " + mismatch(parameters, required, args, kwargs) + "; it takes " +
                   takes(parameters, required));
}

py::int_ given_size(const py::handle& value, const std::string& where, const std::string& takes_text) {
  py::int_ size;
  if (auto index = as_index(value)) {
    size = std::move(*index);
  } else if (auto number = as_real(value)) {
    if (!std::isfinite(*number) || *number != std::floor(*number)) {
      refuse_size(value, where, "not a whole number", takes_text);
    }
    // Past the bound the exact value matters only to the message, which shows the given one.
    size = py::int_(static_cast<int64_t>(std::clamp(*number, -1.0, double(kLargestGivenSize) + 1)));
  } else {
    raise_type_error(where + " is " + type_name(value) + ", not a whole number" + takes_text);
  }
  if (size < py::int_(1)) refuse_size(value, where, "not a positive size", takes_text);
  if (size > py::int_(kLargestGivenSize)) {
    refuse_size(value, where, "past " + std::to_string(kLargestGivenSize) + ", the largest size a model file holds",
                takes_text);
  }
  return size;
}

}  // namespace zk
