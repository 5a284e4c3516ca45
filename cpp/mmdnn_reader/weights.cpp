// The weight file: a .npy holding a pickled dictionary from layer name to that
// layer's arrays. The pickle is read by an unpickler that makes only arrays and
// plain containers, so a file can never run code.
#include <set>
#include <utility>

#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {
namespace {

// What numpy's own pickles of arrays name; nothing else may be looked up.
const std::set<std::pair<std::string, std::string>>& allowed_globals() {
  static const std::set<std::pair<std::string, std::string>> allowed{
      {"numpy.core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "_reconstruct"},
      {"numpy.core.multiarray", "scalar"},       {"numpy._core.multiarray", "scalar"},
      {"numpy", "ndarray"},                      {"numpy", "dtype"},
      {"_codecs", "encode"},                     {"collections", "OrderedDict"}};
  return allowed;
}

py::object find_allowed_class(const std::string& path, const std::string& module, const std::string& name) {
  if (allowed_globals().count({module, name}) == 0) {
    raise_value_error("Weight file " + path + " needs " + module + "." + name +
                      " to load: only arrays and plain containers are read");
  }
  return import("importlib").attr("import_module")(module).attr(name.c_str());
}

py::object restricted_unpickler(const std::string& path) {
  const py::object find_class = py::cpp_function(
      [path](const std::string& module, const std::string& name) { return find_allowed_class(path, module, name); });
  py::dict members;
  members["find_class"] = import("builtins").attr("staticmethod")(find_class);
  const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("WeightUnpickler", py::make_tuple(import("pickle").attr("Unpickler")), members);
}

// The pickled object after the .npy header, with text read as `encoding`.
py::object unpickle_payload(const std::string& path, const py::object& file, const py::object& start,
                            const char* encoding) {
  file.attr("seek")(start);
  return restricted_unpickler(path)(file, py::arg("encoding") = encoding).attr("load")();
}

bool is_mapping(const py::handle& value) { return py::isinstance<py::dict>(value); }

// Layer entries must be dictionaries of arrays (or plain numbers and lists).
void check_layers(const std::string& path, const py::dict& layers) {
  for (const auto& [layer, arrays] : layers) {
    const std::string name = py::str(layer).cast<std::string>();
    if (!py::isinstance<py::str>(layer) || !is_mapping(arrays)) {
      raise_value_error("Weight file " + path + ": entry " + py::repr(layer).cast<std::string>() +
                        " is not a dictionary of arrays");
    }
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(arrays)) {
      const bool plain = is_array(value) || py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                         py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
      if (!py::isinstance<py::str>(key) || !plain) {
        raise_value_error("Weight file " + path + ": layer " + name + " holds " +
                          py::repr(key).cast<std::string>() + ", which is not an array");
      }
    }
  }
}

py::dict read_weights(const std::string& path, const py::object& file) {
  const py::object format = import("numpy.lib.format");
  py::object header;
  try {
    const py::tuple version = format.attr("read_magic")(file);
    const char* reader = version[0].cast<int>() == 1 ? "read_array_header_1_0" : "read_array_header_2_0";
    header = format.attr(reader)(file);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_ValueError)) throw;
    raise_value_error("Weight file " + path + " is not a numpy .npy file: " +
                      py::str(error.value()).cast<std::string>());
  }
  if (!header[py::int_(2)].attr("hasobject").cast<bool>()) {
    raise_value_error("Weight file " + path + " holds a plain array, not a dictionary of layer weights");
  }
  const py::object start = file.attr("tell")();
  py::object stored;
  try {
    try {
      stored = unpickle_payload(path, file, start, "ASCII");
    } catch (py::error_already_set& error) {
      if (!error.matches(PyExc_UnicodeError)) throw;
      stored = unpickle_payload(path, file, start, "latin1");
    }
  } catch (py::error_already_set& error) {
    if (!error.matches(import("pickle").attr("UnpicklingError")) && !error.matches(PyExc_EOFError)) throw;
    raise_value_error("Weight file " + path + " cannot be read: " + py::str(error.value()).cast<std::string>());
  }
  if (is_array(stored) && py::len(stored.attr("shape")) == 0) stored = stored.attr("item")();
  if (!is_mapping(stored)) {
    const std::string type_name = py::str(py::type::of(stored).attr("__name__")).cast<std::string>();
    raise_value_error("Weight file " + path + " holds a " + type_name + ", not a dictionary of layer weights");
  }
  const py::dict layers = py::reinterpret_borrow<py::dict>(stored);
  check_layers(path, layers);
  return layers;
}

}  // namespace

py::dict load_weights(const std::string& path) {
  const py::object file = import("builtins").attr("open")(path, "rb");
  try {
    py::dict layers = read_weights(path, file);
    file.attr("close")();
    return layers;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

}  // namespace zk::mmdnn_reader
