#include "core/arguments.h"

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

}  // namespace

void refuse_arguments(const std::string& callee, const std::vector<std::string>& parameters, size_t required,
                      const py::args& args, const py::kwargs& kwargs) {
  raise_type_error(callee + "(): " + mismatch(parameters, required, args, kwargs) + "; it takes " +
                   takes(parameters, required));
}

}  // namespace zk
