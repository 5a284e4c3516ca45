/*
 * Rewords KeyError and ValueError failures of an export so that they name the graph node and the
 * reason. say_in_model_words picks a reading by error class. A KeyError's single key is read first
 * as a node or model input that got no layer, then as a numpy element type that some node holds. A
 * ValueError's arguments are matched against the tensor writer's refusals, then against the memory
 * plan's message for a layer without values. The first reading that finds a node passes its words
 * to a placed error of the same kind; when none does, the function returns and in_model_words
 * rethrows the original error.
 */
#include "model_writer/failure_words.h"

#include <algorithm>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "importing/made_names.h"
#include "importing/plugins.h"
#include "importing/shape_math.h"

namespace zk {
namespace {

using Words = std::optional<std::string>;

// The tensor writer's refusals of array data, and the memory plan's of a layer
// without values.
constexpr const char* kArrayRefusals[] = {"Tensor data is unsupported:", "Numpy NDArray has unsupported type:"};
// empty_layer takes the node name as the text between this prefix and the last ". Check" of the
// message.
constexpr const char* kEmptyLayer = "Found negative value for output shape in node ";

std::string text(const py::handle& value) { return py::str(value).cast<std::string>(); }

// What a node's record holds under `key`, as text ("None" when absent).
std::string entry_text(const Record& record, const char* key) {
  return record.has(key) ? text(record[key]) : "None";
}

// A clip's or clamp's bound: its value, or the tensor it is computed in at run time.
std::string bound_text(const Graph& graph, const py::handle& bound) {
  // A bound that names a node with a one-element np_tensor is shown as that number through
  // Python's "%g" formatting, so a constant holding [6.0] reads as 6. Any other bound is shown by
  // its text with "(computed at run time)".
  if (graph.has(bound)) {
    const Record record = graph.node(text(bound));
    if (record.has("np_tensor") && !record["np_tensor"].is_none()) {
      const py::array value = as_array(record["np_tensor"]);
      if (value.size() == 1) return text(py::str("%g").attr("__mod__")(np_call("ravel", value)[py::int_(0)]));
    }
  }
  return text(bound) + " (computed at run time)";
}

Words run_time_cast(const Graph& graph, const std::string& name, const Record& record) {
  // The source type is the datatype of the node under "x"; without such a node it reads "None".
  const py::object source = record.has("x") ? record["x"] : py::none();
  const std::string from = graph.has(source) ? entry_text(graph.node(text(source)), "datatype") : "None";
  return "Cast node " + name + " converts " + from + " to " + entry_text(record, "datatype") +
         " at run time, which no layer of a KFM file does";
}

Words unwritten_clip(const Graph& graph, const std::string& name, const Record& record) {
  const auto bound = [&](const char* key) { return bound_text(graph, record.has(key) ? record[key] : py::none()); };
  return "Clip node " + name + " has the bounds " + bound("min") + ".." + bound("max") +
         "; only the bounds 0..6 (relu6) and 0..inf (relu) are written";
}

// An NNEF clamp whose bounds are not 0 and 6 became a min and a max; a bound
// held in a variable the reader gave random values (a graph file read without
// its folder) is said to be one.
Words unwritten_clamp(const Graph& graph, const std::string& name, const Record& record) {
  // Only one form is matched: the max node's x is a node named <name>_min whose op is min. Any
  // other max gets the plain unsupported-op message.
  if (!record.has("x") || text(record["x"]) != name + "_min" || !graph.has(name + "_min")) return std::nullopt;
  const Record minimum = graph.node(name + "_min");
  if (!minimum.has("op") || text(minimum["op"]) != "min") return std::nullopt;
  // The flag is read from the networkx graph's attribute dict and is false when unset.
  const bool random = graph.object().attr("graph").attr("get")("variables_random", false).cast<bool>();
  // The lower bound is this max's y, and the upper bound is the min node's y.
  const std::pair<const char*, py::object> bounds[] = {{"lower", record.has("y") ? record["y"] : py::none()},
                                                       {"upper", minimum.has("y") ? minimum["y"] : py::none()}};
  std::string why;
  for (const auto& [which, bound] : bounds) {
    // A bound is called random only when the flag is set and the bound names a node whose record
    // has a label entry.
    if (!random || !graph.has(bound) || !graph.node(text(bound)).has("label")) continue;
    why += (why.empty() ? "its " : " and its ") + std::string(which) + " bound " + text(bound) +
           " is a variable given random values, as its .dat file was not read (the graph file was given alone)";
  }
  // With no random bound, the message shows both bounds as bound_text renders them.
  if (why.empty()) why = "its bounds are " + bound_text(graph, bounds[0].second) + ".." + bound_text(graph, bounds[1].second);
  return "Clamp node " + name + " could not become a relu6 layer: " + why + "; only the bounds 0 and 6 are written";
}

Words unsupported_op(const Graph& graph, const std::string& name, const std::string& op) {
  std::string needed_by;
  // Each consumer is listed as "name (op)"; a node that nothing reads is said to feed a model
  // output.
  for (const auto& user : graph.successors(name)) {
    needed_by += (needed_by.empty() ? "" : ", ") + user + " (" + entry_text(graph.node(user), "op") + ")";
  }
  return "node " + name + " has no layer: op \"" + op + "\" is not supported by the writer; needed by " +
         (needed_by.empty() ? "a model output" : needed_by);
}

// A node name a lookup of layers did not find: a node whose op has no writer,
// or a model input no converted layer reads.
Words missing_layer(const ExportScene& scene, const py::handle& key) {
  // Only string keys can be node names; any other key is left to the other readings.
  if (!PyUnicode_Check(key.ptr())) return std::nullopt;
  const std::string name = text(key);
  // A name outside the graph counts only if it is one of the exporter's original inputs; otherwise
  // the KeyError keeps its own words.
  if (!scene.graph.has(name)) {
    if (!scene.exporter.attr("graph").attr("orig_inputs").contains(key)) return std::nullopt;
    return "model input " + name + " has no layer: no converted layer reads its values";
  }
  const Record record = scene.graph.node(name);
  const std::string op = entry_text(record, "op");
  // When a handler exists for the op, the missing key is not about this node lacking a writer, and
  // the error is left alone.
  if (!find_handler(scene.exporter, scene.exporter.attr("user_ops"), scene.names, op).is_none()) return std::nullopt;
  if (op == "cast") return run_time_cast(scene.graph, name, record);
  if (op == "clip") return unwritten_clip(scene.graph, name, record);
  if (op == "max") {
    if (Words clamp = unwritten_clamp(scene.graph, name, record)) return clamp;
  }
  return unsupported_op(scene.graph, name, op);
}

// The node written, or else the first in graph order, whose `held` satisfies `fits`.
template <class Fits>
std::optional<std::string> node_holding(const Graph& graph, const std::string& writing, Fits fits) {
  // The node being written is tried first, so the message names the layer that failed rather than
  // an earlier node with the same trait.
  if (!writing.empty() && graph.has(writing) && fits(writing)) return writing;
  const Names names = graph.nodes();
  const auto found = std::find_if(names.begin(), names.end(), fits);
  if (found == names.end()) return std::nullopt;
  return *found;
}

Words unstored_type(const Graph& graph, const py::handle& dtype, const std::string& writing) {
  // A key that is a numpy dtype is matched against the datatype entries of the nodes.
  if (!py::isinstance(dtype, import("numpy").attr("dtype"))) return std::nullopt;
  const auto holds = [&](const std::string& name) {
    const Record record = graph.node(name);
    return record.has("datatype") && record["datatype"].equal(dtype);
  };
  const auto node = node_holding(graph, writing, holds);
  if (!node) return std::nullopt;
  return "Node " + *node + " has element type " + text(dtype) + ", which a KFM file has no type for";
}

// The element types the tensor writer stores; a constant's float64 data is
// written as float32, a variable's is not.
bool stored_type(const py::handle& dtype, bool as_constant) {
  // float64 passes only for constants: a float64 constant is stored and a float64 variable is not.
  // int64 is stored in neither case.
  static const char* const stored[] = {"float32", "int8", "uint8", "int16", "int32"};
  const std::string name = text(dtype);
  return (as_constant && name == "float64") ||
         std::any_of(std::begin(stored), std::end(stored), [&](const char* kind) { return name == kind; });
}

Words unstored_data(const ExportScene& scene, const py::tuple& args, const std::string& writing) {
  // The writer's refusal has two arguments, and the first must equal one of kArrayRefusals
  // exactly.
  if (py::len(args) != 2 || !PyUnicode_Check(args[0].ptr())) return std::nullopt;
  const std::string refusal = text(args[0]);
  if (std::none_of(std::begin(kArrayRefusals), std::end(kArrayRefusals),
                   [&](const char* known) { return refusal == known; })) {
    return std::nullopt;
  }
  // The arrays come from the exporter graph's tensor_dict; a missing attribute gives an empty
  // dict, and a value that is not a dict ends the reading.
  const py::object stored = py::getattr(scene.exporter.attr("graph"), "tensor_dict", py::dict());
  if (!py::isinstance<py::dict>(stored)) return std::nullopt;
  const py::dict arrays = stored;
  const auto unstored = [&](const std::string& name) {
    const py::str key(name);
    if (!arrays.contains(key) || !py::hasattr(arrays[key], "dtype")) return false;
    const bool constant = scene.graph.has(name) && entry_text(scene.graph.node(name), "op") == "constant";
    return !stored_type(arrays[key].attr("dtype"), constant);
  };
  std::optional<std::string> node = node_holding(scene.graph, writing, unstored);
  if (!node) {
    // When no graph node holds such an array, the keys of tensor_dict are searched in their own
    // order, which can find an array that no node names.
    for (const auto& item : arrays) {
      if (unstored(text(item.first))) {
        node = text(item.first);
        break;
      }
    }
  }
  if (!node) return std::nullopt;
  const py::object dtype = arrays[py::str(*node)].attr("dtype");
  // Object arrays (kind "O") are described as values that are not numbers rather than by their
  // dtype name.
  const std::string held = dtype.attr("kind").cast<std::string>() == "O" ? "values that are not numbers"
                                                                          : text(dtype) + " data";
  return "Node " + *node + " holds " + held + ", which a KFM file cannot store";
}

Words empty_layer(const Graph& graph, const py::tuple& args) {
  if (py::len(args) != 1 || !PyUnicode_Check(args[0].ptr())) return std::nullopt;
  const std::string message = text(args[0]);
  if (message.rfind(kEmptyLayer, 0) != 0) return std::nullopt;
  // The last ". Check" ends the name: "...in node conv1. Check the model" gives conv1.
  const size_t check = message.rfind(". Check");
  if (check == std::string::npos) return std::nullopt;
  const std::string name = message.substr(std::string(kEmptyLayer).size(), check - std::string(kEmptyLayer).size());
  if (!graph.has(name)) return std::nullopt;
  // The message describes the node that served_node returns for the name, with that node's op and
  // output shape.
  const std::string shown = importing::served_node(graph, name);
  const Record record = graph.node(shown);
  const Shape shape = record.output_shape();
  // Any size below 0 picks the first wording; a shape with no size below 0 picks the second.
  const bool negative = std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; });
  return "Node " + shown + " (" + entry_text(record, "op") + ") has the output shape " + importing::shape_text(shape) +
         ": " + (negative ? "a size below 0 makes no layer" : "a layer without values is not written");
}

[[noreturn]] void raise_placed_value_error(const py::tuple& args, const std::string& message) {
  const py::object error = import("zorvane.rt.errors").attr("PlacedValueError")(*args, py::arg("message") =
                                                                                            message_text(message));
  // The new error is set as the current Python exception under its own class, and
  // error_already_set fetches it, so the unwinding carries it in place of the old one.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

}  // namespace

void say_in_model_words(py::error_already_set& error, const ExportScene& scene, const std::string& writing) {
  // An error that already says its place in words keeps them.
  if (!py::getattr(error.value(), "message", py::none()).is_none()) return;
  const py::tuple args = error.value().attr("args");
  if (error.matches(PyExc_KeyError) && py::len(args) == 1) {
    const py::object key = args[0];
    Words words = missing_layer(scene, key);
    if (!words) words = unstored_type(scene.graph, key, writing);
    if (words) raise_placed_key_error(key, *words);
  }
  if (error.matches(PyExc_ValueError)) {
    Words words = unstored_data(scene, args, writing);
    if (!words) words = empty_layer(scene.graph, args);
    if (words) raise_placed_value_error(args, *words);
  }
}

}  // namespace zk
