// The exporter's arguments that `run` writes as text or reads as the graph,
// refused naming the argument and what it takes rather than by the builder or
// an attribute lookup later.
#include "model_writer/exporter_arguments.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "core/errors.h"
#include "core/escape.h"

namespace zk {
namespace {

bool is_text_or_bytes(const py::handle& value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// Text the file stores: str, or bytes (or a bytearray) written as they are.
bool is_writable_text(const py::handle& value) { return is_text_or_bytes(value) || PyByteArray_Check(value.ptr()); }

// The file's strings are UTF-8: bytes are written as they are, a str encoded.
void check_utf8(const py::handle& value, const std::string& where, const char* takes_text) {
  const std::string shown = where + " is " + kept_short(py::repr(value).cast<std::string>());
  if (PyUnicode_Check(value.ptr())) {
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) != nullptr) return;
    PyErr_Clear();
    raise_value_error(shown + ", which holds a lone surrogate: the file's strings are UTF-8" + takes_text);
  }
  const bool array = PyByteArray_Check(value.ptr());
  const char* data = array ? PyByteArray_AsString(value.ptr()) : PyBytes_AsString(value.ptr());
  const auto size = static_cast<size_t>(array ? PyByteArray_Size(value.ptr()) : PyBytes_Size(value.ptr()));
  if (const auto bad = undecodable(data, size)) {
    char byte[8];
    std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(data[bad->at]));
    raise_value_error(shown + ", bytes that are not UTF-8 (byte " + byte + " at offset " + std::to_string(bad->at) +
                      "): the file's strings are UTF-8" + takes_text);
  }
}

void check_text(const py::handle& value, const std::string& where, const char* takes_text) {
  if (!is_writable_text(value)) raise_type_error(where + " is " + type_name(value) + ", not text" + takes_text);
  check_utf8(value, where, takes_text);
}

// A list of names in the order of the graph's own (an entry per model input or
// output); None or an empty list leaves the own names. The output names are
// joined as str into the "outputs" resource, so they take str alone.
void check_names(const py::handle& names, const char* argument, bool str_only, const char* takes_text) {
  if (names.is_none()) return;
  if (!PySequence_Check(names.ptr()) || is_text_or_bytes(names)) {
    raise_type_error(std::string(argument) + " is " + type_name(names) + ", not a list" + takes_text);
  }
  size_t position = 0;
  for (const auto& name : names) {
    const std::string where = std::string(argument) + "[" + std::to_string(position++) + "]";
    if (!(str_only ? PyUnicode_Check(name.ptr()) : is_writable_text(name))) {
      raise_type_error(where + " is " + type_name(name) + (str_only ? ", not a str" : ", not text") + takes_text);
    }
    check_utf8(name, where, takes_text);
  }
}

// One alternative name for each model input (or output), as the file lists them.
void check_name_count(const py::handle& names, const py::handle& own, const char* argument, const char* side,
                      const char* takes_text) {
  if (names.is_none() || py::len(names) == 0 || py::len(names) == py::len(own)) return;
  const auto plural = [](size_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  };
  raise_value_error(std::string(argument) + " gives " + plural(py::len(names), "name") + ", but the graph has " +
                    plural(py::len(own), std::string("model ") + side) + takes_text);
}

constexpr const char* kNameTakes = "; name takes the model name stored in the file: a str such as 'mobilenet'";
constexpr const char* kNormalizationTakes =
    "; normalization takes the text stored in the file's image_normalization resource: a str such as 'none'";
constexpr const char* kLabelsTakes = "; labels takes the class labels stored in the file: a list of str such as "
                                     "['cat', 'dog']";
constexpr const char* kInputNamesTakes = "; input_names takes the names the file gives the model inputs, in the "
                                         "graph's order: a list of str such as ['image']";
constexpr const char* kOutputNamesTakes = "; output_names takes the names the file gives the model outputs, in the "
                                          "graph's order: a list of str such as ['scores']";

}  // namespace

void check_exporter_options(const py::handle& name, const py::handle& labels, const py::handle& input_names,
                            const py::handle& output_names, const py::handle& normalization) {
  check_text(name, "name", kNameTakes);
  if (!labels.is_none() && (is_text_or_bytes(labels) || !py::isinstance<py::iterable>(labels))) {
    raise_type_error("labels is " + type_name(labels) + ", not a list" + kLabelsTakes);
  }
  check_names(input_names, "input_names", false, kInputNamesTakes);
  check_names(output_names, "output_names", true, kOutputNamesTakes);
  check_text(normalization, "normalization", kNormalizationTakes);
}

void check_name_counts(const py::handle& exporter, const py::handle& graph) {
  check_name_count(exporter.attr("input_names"), graph.attr("orig_inputs"), "input_names", "input", kInputNamesTakes);
  check_name_count(exporter.attr("output_names"), graph.attr("orig_outputs"), "output_names", "output",
                   kOutputNamesTakes);
}

void check_export_graph(const py::handle& graph) {
  const char* members[] = {"optimize", "dz_nx_graph", "orig_inputs", "orig_outputs"};
  const auto has = [&graph](const char* member) { return py::hasattr(graph, member); };
  if (std::all_of(std::begin(members), std::end(members), has)) return;
  raise_type_error("graph is " + type_name(graph) + ", not an export graph; graph takes the graph to write: an object "
                   "with optimize, dz_nx_graph, orig_inputs and orig_outputs, such as convert.py's ExportGraph");
}

void check_label(const py::handle& label, size_t position) {
  check_text(label, "labels[" + std::to_string(position) + "]", kLabelsTakes);
}

}  // namespace zk
