// The weight file: a .npy holding a pickled dictionary from layer name to that
// layer's arrays. The pickle is read by an unpickler that makes only arrays and
// plain containers, so a file can never run code. Where it fails, the opcode it
// failed at names the layer and weight, as the scan of the pickle follows them.
#include <algorithm>
#include <memory>
#include <set>
#include <utility>

#include "core/array.h"
#include "core/collector.h"
#include "core/errors.h"
#include "core/files.h"
#include "importing/import_budget.h"
#include "mmdnn_reader/array_state.h"
#include "mmdnn_reader/importer.h"
#include "mmdnn_reader/pickle_failure.h"
#include "mmdnn_reader/pickle_replay.h"
#include "mmdnn_reader/pickle_scan.h"
#include "mmdnn_reader/pickle_values.h"
#include "mmdnn_reader/weight_dtype.h"

namespace zk::mmdnn_reader {
namespace {

// What numpy's own pickles of arrays name; nothing else may be looked up.
const std::set<std::pair<std::string, std::string>>& allowed_globals() {
  static const std::set<std::pair<std::string, std::string>> allowed{
      {"numpy.core.multiarray", "_reconstruct"}, {"numpy._core.multiarray", "_reconstruct"},
      {"numpy.core.multiarray", "scalar"},       {"numpy._core.multiarray", "scalar"},
      {"numpy", "ndarray"},                      {"numpy", "dtype"},
      {"_codecs", "encode"},                     {"collections", "OrderedDict"},
      {"__builtin__", "bytes"},                  {"builtins", "bytes"}};
  return allowed;
}

// numpy's pickles rebuild an array in two steps: _reconstruct(ndarray, (0,),
// b'b') makes an empty array, then its state (shape, element type, data) fills
// it. Only that road is open, so that every array holds data the file holds:
// `ndarray` stands for a marker that cannot be called, the empty array is a
// WeightArray whose state is checked piece by piece and taken from the budget
// before numpy copies its data, and a scalar must bring all of its bytes.
struct ArrayRoad {
  py::object marker;
  py::object weight_array;
};

py::object weight_array_type(const std::shared_ptr<importing::ImportBudget>& budget) {
  const py::object ndarray = numpy().attr("ndarray");
  const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  py::object cls = type("WeightArray", py::make_tuple(ndarray), py::dict());
  const py::cpp_function set_state(
      [budget, ndarray](const py::object& self, const py::object& given) {
        const ArrayState state = checked_array_state(given);
        budget->charge_named(importing::ImportBudget::shape_bytes(state.shape, state.itemsize),
                             [&state] { return "An array of shape " + tuple_text(state.shape) + " in the weight file"; });
        check_array_data(state);
        ndarray.attr("__setstate__")(self, state.for_numpy());
      },
      py::name("charged_setstate"));
  // Bound as a plain function under another name: pybind11 takes a function
  // named __setstate__ for a constructor of its own classes.
  cls.attr("__setstate__") = py::reinterpret_steal<py::object>(PyInstanceMethod_New(set_state.ptr()));
  return cls;
}

py::object reconstruct(const ArrayRoad& road, const py::object& subtype, const py::object& shape,
                       const py::object& element) {
  const std::string made = "the empty array numpy first makes";
  const Shape dims = checked_shape(shape, made);
  if (!subtype.is(road.marker) || std::find(dims.begin(), dims.end(), 0) == dims.end()) {
    raise_value_error("an array is rebuilt without the data the file holds for it");
  }
  // numpy's placeholder element type: b'b' (text in a Python 2 pickle).
  const bool placeholder = (PyBytes_CheckExact(element.ptr()) || PyUnicode_CheckExact(element.ptr())) &&
                           element.cast<std::string>() == "b";
  if (!placeholder) {
    raise_value_error(made + " is given " + a_type_name(element) + " for its element type, where numpy pickles b'b'");
  }
  check_span(dims, 1, made);
  return numpy().attr("ndarray").attr("__new__")(road.weight_array, shape, element);
}

// Text of latin-1 characters as bytes, a byte a character.
py::object latin1(const py::handle& text) {
  PyObject* made = PyUnicode_AsLatin1String(text.ptr());
  if (made == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(made);
}

// A scalar's data: its bytes, or, as Python 2 pickles read, text of latin-1
// characters that stand for them.
py::object whole_scalar(const py::object& scalar, const py::object& element, const py::args& rest) {
  const std::optional<py::object> type = made_element_type(element);
  if (!type) raise_value_error("a scalar's element type is " + a_type_name(element) + ", not one made by numpy.dtype");
  if (type->attr("hasobject").cast<bool>()) return scalar(*type, *rest);
  const py::handle data = py::len(rest) == 1 ? rest[0] : py::handle();
  const bool text = data && PyUnicode_CheckExact(data.ptr()) && PyUnicode_KIND(data.ptr()) == PyUnicode_1BYTE_KIND;
  const bool whole = data && (PyBytes_Check(data.ptr()) || text) &&
                     static_cast<int64_t>(py::len(data)) == dtype_itemsize(*type);
  if (!whole) raise_value_error("a scalar is rebuilt without the data the file holds for it");
  return scalar(*type, text ? latin1(data) : py::reinterpret_borrow<py::object>(data));
}

// Pickles of protocol 2 and below make bytes as _codecs.encode(text, 'latin1'),
// a byte a character: no other codec, so that no value outgrows the file.
py::object latin1_bytes(const py::args& arguments) {
  const bool as_pickled = py::len(arguments) == 2 && PyUnicode_CheckExact(arguments[0].ptr()) &&
                          PyUnicode_CheckExact(arguments[1].ptr()) && arguments[1].cast<std::string>() == "latin1";
  if (!as_pickled) {
    std::string given;
    for (size_t i = 0; i < py::len(arguments); ++i) {
      const py::handle argument = arguments[i];
      given += (i == 0 ? "" : ", ") + (i == 1 && PyUnicode_CheckExact(argument.ptr()) ? quoted(argument)
                                                                                       : a_type_name(argument));
    }
    raise_value_error("bytes are made as _codecs.encode(" + given +
                      "), where pickles make them only as _codecs.encode(text, 'latin1')");
  }
  if (PyUnicode_KIND(arguments[0].ptr()) != PyUnicode_1BYTE_KIND) {
    raise_value_error("bytes are made from text holding characters past latin-1");
  }
  return latin1(arguments[0]);
}

// Pickles of protocol 2 and below make empty bytes as bytes().
py::object empty_bytes(const py::args& arguments) {
  if (py::len(arguments) != 0) raise_value_error("bytes are made from arguments, where pickles make only empty ones");
  return py::bytes("");
}

// collections.OrderedDict as pickles call it: with nothing, then filled key by
// key, or, as Python 2 pickled it, with a list of [key, value] pairs. Their
// keys must be text, as weight files' names are, before the dictionary hashes
// them (a key that hashes through all it holds, at every use, or keys that hash
// alike would take it minutes).
py::object ordered_dict(const py::object& made, const py::args& arguments) {
  if (py::len(arguments) == 0) return made();
  const py::handle items = arguments[0];
  const auto is_sequence = [](const py::handle& value) {
    return PyList_CheckExact(value.ptr()) || PyTuple_CheckExact(value.ptr());
  };
  const auto is_named_pair = [&is_sequence](const py::handle& pair) {
    return is_sequence(pair) && py::len(pair) == 2 && PyUnicode_CheckExact(py::object(pair[py::int_(0)]).ptr());
  };
  bool named = py::len(arguments) == 1 && is_sequence(items);
  for (size_t i = 0; named && i < py::len(items); ++i) named = is_named_pair(py::object(items[py::int_(i)]));
  if (!named) {
    raise_value_error("collections.OrderedDict is called with other than (text, value) pairs, where weight files "
                      "key theirs by names");
  }
  return made(items);
}

py::object find_allowed_class(const ArrayRoad& road, const std::string& module, const std::string& name) {
  if (allowed_globals().count({module, name}) == 0) {
    raise_value_error("it names " + module + "." + name + ", which no weight file holds: only arrays and plain containers "
                      "are read");
  }
  if (name == "ndarray") return road.marker;
  if (name == "dtype") return dtype_maker();
  if (name == "encode") return py::cpp_function(latin1_bytes);
  if (name == "bytes") return py::cpp_function(empty_bytes);
  if (name == "_reconstruct") {
    return py::cpp_function([road](const py::object& subtype, const py::object& shape, const py::object& element) {
      return reconstruct(road, subtype, shape, element);
    });
  }
  const py::object found = import("importlib").attr("import_module")(module).attr(name.c_str());
  if (name == "scalar") {
    return py::cpp_function([found](const py::object& element, const py::args& rest) {
      return whole_scalar(found, element, rest);
    });
  }
  if (name == "OrderedDict") {
    return py::cpp_function([found](const py::args& arguments) { return ordered_dict(found, arguments); });
  }
  return found;
}

py::object restricted_unpickler(const ArrayRoad& road) {
  const py::object find_class = py::cpp_function([road](const std::string& module, const std::string& name) {
    return find_allowed_class(road, module, name);
  });
  py::dict members;
  members["find_class"] = import("builtins").attr("staticmethod")(find_class);
  const py::object type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type));
  return type("WeightUnpickler", py::make_tuple(import("pickle").attr("Unpickler")), members);
}

// The pickled object `file` holds, with text read as `encoding`; the arrays
// it makes are charged to `budget`.
py::object unpickled(const py::object& file, const char* encoding,
                     const std::shared_ptr<importing::ImportBudget>& budget) {
  const ArrayRoad road{import("builtins").attr("object")(), weight_array_type(budget)};
  return restricted_unpickler(road)(file, py::arg("encoding") = encoding).attr("load")();
}

// The opcode the unpickler failed at on the pickle at `start`: it reads the
// pickle again, as it did, from a file that knows the offset it reached.
std::optional<ReachedOpcode> failed_opcode(const std::string& path, uint64_t start, const ScannedPickle& scanned,
                                           const char* encoding, const importing::ImportBudget& budget) {
  const ReplayFile replay(path, start, scanned.frames);
  try {
    unpickled(replay.reader(), encoding, std::make_shared<importing::ImportBudget>(budget));
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_Exception)) throw;
    return opcode_reached(path, start, replay.offset());
  }
  return std::nullopt;
}

// The pickled object after the .npy header, with text read as `encoding`; the
// arrays it makes are charged to `budget`. A failure names where the unpickler
// failed; a UnicodeError of the first reading is left to the caller, which
// reads the file again as latin-1.
py::object unpickle_payload(const std::string& path, const py::object& file, uint64_t start,
                            const ScannedPickle& scanned, const char* encoding, importing::ImportBudget& budget) {
  file.attr("seek")(start);
  auto attempt = std::make_shared<importing::ImportBudget>(budget);
  py::object stored;
  try {
    stored = unpickled(file, encoding, attempt);
  } catch (py::error_already_set& error) {
    // A damaged pickle fails in whatever its opcodes call.
    const bool read_again = error.matches(PyExc_UnicodeError) && std::string(encoding) != "latin1";
    if (!error.matches(PyExc_Exception) || read_again) throw;
    const std::optional<ReachedOpcode> failed = failed_opcode(path, start, scanned, encoding, budget);
    raise_value_error("Weight file " + path + " cannot be read: " + unpickling_failure(error, failed));
  }
  budget = *attempt;
  return stored;
}

// The layers' arrays as plain numpy arrays; one array that several layers
// share stays one.
void plain_arrays(const py::dict& layers) {
  const py::object ndarray = numpy().attr("ndarray");
  py::dict plain;
  for (const auto& item : layers) {
    const auto arrays = py::reinterpret_borrow<py::dict>(item.second);
    for (const auto& [key, value] : py::dict(arrays)) {
      if (!is_array(value) || py::type::of(value).is(ndarray)) continue;
      const py::int_ identity(reinterpret_cast<uintptr_t>(value.ptr()));
      if (!plain.contains(identity)) plain[identity] = value.attr("view")(ndarray);
      arrays[key] = plain[identity];
    }
  }
}

bool is_mapping(const py::handle& value) { return py::isinstance<py::dict>(value); }

// Layer entries must be dictionaries of arrays (or plain numbers and lists),
// named by text. A key that is not text is named by its type: printing it
// would walk every value it holds.
void check_layers(const std::string& path, const py::dict& layers) {
  for (const auto& [layer, arrays] : layers) {
    if (!py::isinstance<py::str>(layer)) {
      raise_value_error("Weight file " + path + ": an entry is named by " + a_type_name(layer) + ", not by text");
    }
    if (!is_mapping(arrays)) {
      raise_value_error("Weight file " + path + ": entry " + quoted(layer) + " is not a dictionary of arrays");
    }
    const std::string name = py::str(layer).cast<std::string>();
    for (const auto& [key, value] : py::reinterpret_borrow<py::dict>(arrays)) {
      if (!py::isinstance<py::str>(key)) {
        raise_value_error("Weight file " + path + ": layer " + name + " holds an entry named by " + a_type_name(key) +
                          ", not by text");
      }
      const bool plain = is_array(value) || py::isinstance<py::int_>(value) || py::isinstance<py::float_>(value) ||
                         py::isinstance<py::list>(value) || py::isinstance<py::tuple>(value);
      if (!plain) {
        raise_value_error("Weight file " + path + ": layer " + name + " holds " + quoted(key) +
                          ", which is not an array");
      }
    }
  }
}

py::dict read_weights(const std::string& path, const py::object& file, importing::ImportBudget& budget) {
  const py::object format = import("numpy.lib.format");
  // numpy's own reasons are its parser's and tokenizer's words (a cut header
  // fails in them, not only as ValueError): the line says which part is wrong.
  const auto not_npy = [&path](py::error_already_set& error, const std::string& why) {
    if (!error.matches(PyExc_Exception)) throw error;
    raise_value_error("Weight file " + path + " is not a numpy .npy file: " + why);
  };
  py::tuple version;
  try {
    version = format.attr("read_magic")(file);
  } catch (py::error_already_set& error) {
    not_npy(error, "it does not begin with the bytes \\x93NUMPY and a version");
  }
  py::object header;
  try {
    const char* reader = version[0].cast<int>() == 1 ? "read_array_header_1_0" : "read_array_header_2_0";
    header = format.attr(reader)(file);
  } catch (py::error_already_set& error) {
    not_npy(error, "its header is not a dictionary of descr, fortran_order and shape that describes an array");
  }
  if (!header[py::int_(2)].attr("hasobject").cast<bool>()) {
    raise_value_error("Weight file " + path + " holds a plain array, not a dictionary of layer weights");
  }
  const auto start = file.attr("tell")().cast<uint64_t>();
  const ScannedPickle scanned = check_weight_pickle(path, start, budget);
  py::object stored;
  try {
    stored = unpickle_payload(path, file, start, scanned, "ASCII", budget);
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_UnicodeError)) throw;
    stored = unpickle_payload(path, file, start, scanned, "latin1", budget);
  }
  if (is_array(stored) && py::len(stored.attr("shape")) == 0) stored = stored.attr("item")();
  if (!is_mapping(stored)) {
    raise_value_error("Weight file " + path + " holds " + a_type_name(stored) + ", not a dictionary of layer weights");
  }
  const py::dict layers = py::reinterpret_borrow<py::dict>(stored);
  check_layers(path, layers);
  plain_arrays(layers);
  return layers;
}

}  // namespace

py::dict load_weights(const std::string& path, importing::ImportBudget& budget) {
  // The scan refuses a pickle whose objects could hold themselves: nothing to collect.
  const CollectorPause pause;
  const py::object file = import("builtins").attr("open")(path_text(path), "rb");
  try {
    py::dict layers = read_weights(path, file, budget);
    file.attr("close")();
    return layers;
  } catch (...) {
    file.attr("close")();
    throw;
  }
}

}  // namespace zk::mmdnn_reader
