// The exporter's arguments that `run` writes as text or reads as the graph,
// refused naming the argument and what it takes rather than by the builder or
// an attribute lookup later.
#include "model_writer/exporter_arguments.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <string>

#include "core/array.h"
#include "core/errors.h"
#include "core/escape.h"
#include "core/files.h"

namespace zk {
namespace {

// str and bytes are both sequences, so callers use this test to keep a single name from being
// taken as a list of names.
bool is_text_or_bytes(const py::handle& value) { return PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr()); }

// Text the file stores: str, or bytes (or a bytearray) written as they are.
bool is_writable_text(const py::handle& value) { return is_text_or_bytes(value) || PyByteArray_Check(value.ptr()); }

// The file's strings are UTF-8: bytes are written as they are, a str encoded.
void check_utf8(const py::handle& value, const std::string& where, const char* takes_text) {
  // The shown value is built once and shared by both error paths.
  const std::string shown = where + " is " + kept_short(py::repr(value).cast<std::string>());
  if (PyUnicode_Check(value.ptr())) {
    // Fails only for a str holding a lone surrogate. PyErr_Clear drops the pending encoding error
    // so that the ValueError raised next is the only error set.
    if (PyUnicode_AsUTF8AndSize(value.ptr(), nullptr) != nullptr) return;
    PyErr_Clear();
    raise_value_error(shown + ", which holds a lone surrogate: the file's strings are UTF-8" + takes_text);
  }
  // Callers reach this point only with bytes or a bytearray, so the size and data come from
  // whichever of the two the value is.
  const bool array = PyByteArray_Check(value.ptr());
  const char* data = array ? PyByteArray_AsString(value.ptr()) : PyBytes_AsString(value.ptr());
  const auto size = static_cast<size_t>(array ? PyByteArray_Size(value.ptr()) : PyBytes_Size(value.ptr()));
  // For b'ab\xff' the message names byte 0xff at offset 2.
  if (const auto bad = undecodable(data, size)) {
    char byte[8];
    // Eight bytes hold "0x", two hex digits and the terminating NUL.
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
  // Each name is checked for type and then for UTF-8, and an error reports its position, as in
  // input_names[1].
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
  // With 3 names for 2 outputs the message reads "output_names gives 3 names, but the graph has 2
  // model outputs".
  if (names.is_none() || py::len(names) == 0 || py::len(names) == py::len(own)) return;
  const auto plural = [](size_t count, const std::string& word) {
    return std::to_string(count) + " " + word + (count == 1 ? "" : "s");
  };
  raise_value_error(std::string(argument) + " gives " + plural(py::len(names), "name") + ", but the graph has " +
                    plural(py::len(own), std::string("model ") + side) + takes_text);
}

// Each of these texts begins with "; " and is appended to an error message, telling the caller
// what the argument takes.
constexpr const char* kNameTakes = "; name takes the model name stored in the file: a str such as 'mobilenet'";
constexpr const char* kNormalizationTakes =
    "; normalization takes the text stored in the file's image_normalization resource: a str such as 'none'";
constexpr const char* kLabelsTakes = "; labels takes the class labels stored in the file: a list of str such as "
                                     "['cat', 'dog']";
constexpr const char* kInputNamesTakes = "; input_names takes the names the file gives the model inputs, in the "
                                         "graph's order: a list of str such as ['image']";
constexpr const char* kOutputNamesTakes = "; output_names takes the names the file gives the model outputs, in the "
                                          "graph's order: a list of str such as ['scores']";

constexpr const char* kMemMapTakes = "; mem_map takes whether to plan the activation memory: True or False";
constexpr const char* kOptMapTakes = "; opt_map takes whether to reuse activation memory between layers and print "
                                    "the plan's summary: True or False";
constexpr const char* kSaveMapTakes = "; save_map takes where to draw the memory plan: None, a file path (str, bytes or "
                                      "os.PathLike) or a file object open for writing";
constexpr const char* kSaveLayersTakes = "; save_layers takes the nodes whose values stay to the end: a list of str "
                                         "such as ['state']";
constexpr const char* kCopyLayersTakes = "; copy_layers takes (source, target) node name pairs: a list such as "
                                         "[('state_out', 'state')]";
constexpr const char* kSvmTakes = "; svm takes the folder of an SVM classifier head: a path (str, bytes or os.PathLike)";
constexpr const char* kExtConstantsTakes = "; ext_constants takes constant layers to add: a dict of name (str) to "
                                           "numpy array such as {'mean': numpy.zeros(3)}";

// True and False, numpy's included: a truth test would take "no" as true.
void check_switch(const py::handle& value, const char* argument, const char* takes_text) {
  // An int such as 1 is refused here, as is any other value that is merely truthy.
  if (PyBool_Check(value.ptr()) || py::isinstance(value, import("numpy").attr("bool_"))) return;
  raise_type_error(std::string(argument) + " is " + type_name(value) + ", not a bool" + takes_text);
}

void check_str(const py::handle& value, const std::string& where, const char* takes_text) {
  if (!PyUnicode_Check(value.ptr())) raise_type_error(where + " is " + type_name(value) + ", not a str" + takes_text);
}

// Copy layers add their targets to it, so a list, the caller's own.
void check_save_layers(const py::handle& names) {
  if (names.is_none()) return;
  // A tuple is refused because the list's own object is kept and later added to.
  if (!PyList_Check(names.ptr())) {
    raise_type_error("save_layers is " + type_name(names) + ", not a list" + kSaveLayersTakes);
  }
  size_t position = 0;
  for (const auto& name : names) check_str(name, "save_layers[" + std::to_string(position++) + "]", kSaveLayersTakes);
}

// A pair is read by position, a source then a target; entries past those two are not read.
void check_copy_layers(const py::handle& pairs) {
  if (pairs.is_none()) return;
  if (!is_list_or_tuple(pairs)) {
    raise_type_error("copy_layers is " + type_name(pairs) + ", not a list" + kCopyLayersTakes);
  }
  size_t position = 0;
  for (const auto& pair : pairs) {
    const std::string where = "copy_layers[" + std::to_string(position++) + "]";
    if (!is_list_or_tuple(pair)) raise_type_error(where + " is " + type_name(pair) + ", not a pair" + kCopyLayersTakes);
    // A pair of one entry is reported as "1 name", an empty one as "0 names"; longer pairs pass.
    if (py::len(pair) < 2) {
      raise_value_error(where + " holds " + std::to_string(py::len(pair)) + (py::len(pair) == 1 ? " name" : " names") +
                        ", not a source and a target" + kCopyLayersTakes);
    }
    for (size_t entry = 0; entry < 2; ++entry) {
      check_str(py::reinterpret_borrow<py::sequence>(pair)[entry], where + "[" + std::to_string(entry) + "]",
                kCopyLayersTakes);
    }
  }
}

std::string shown_path(const py::handle& place) { return kept_short(py::repr(given_path(place)).cast<std::string>()); }

// Sorted keys joined with ", ." and prefixed by ".": {'png', 'pdf'} gives ".pdf, .png".
std::string image_formats(const py::dict& formats) {
  return "." + py::str(", .").attr("join")(import("builtins").attr("sorted")(formats)).cast<std::string>();
}

// The image is PNG bytes: a text stream (io.StringIO, a file opened "w") takes
// str only, and a file open for reading or closed takes nothing.
void check_image_file(const py::handle& file) {
  // The checks run in order: text mode, then closed, then read-only. The hasattr guards let an
  // object without closed or writable pass those two checks.
  if (py::isinstance(file, import("io").attr("TextIOBase"))) {
    raise_type_error("save_map is " + type_name(file) + ", a text file: the image is PNG bytes" + kSaveMapTakes +
                     " in binary mode");
  }
  if (py::hasattr(file, "closed") && truthy(file.attr("closed"))) {
    raise_value_error("save_map is " + type_name(file) + ", a closed file" + kSaveMapTakes);
  }
  if (py::hasattr(file, "writable") && !truthy(file.attr("writable")())) {
    raise_value_error("save_map is " + type_name(file) + ", a file open for reading only" + kSaveMapTakes);
  }
}

// A path is drawn at as the memory image takes it: into an existing folder, or
// as a file of an existing folder in the format its extension names (PNG,
// added, without one; a path ending in "/" names a folder).
void check_save_map(const py::handle& place) {
  if (place.is_none()) return;
  // An object that is not a path but has a write method is treated as a file.
  if (!is_path(place) && py::hasattr(place, "write")) {
    check_image_file(place);
    return;
  }
  if (!is_path(place)) raise_type_error("save_map is " + type_name(place) + ", not a path or a file" + kSaveMapTakes);
  const py::module_ os_path = import("os.path");
  const py::str path = given_path(place);
  // An existing folder is accepted before the empty check, and dirname gives '' for a bare file
  // name, which leaves the current folder unchecked.
  if (os_path.attr("isdir")(path).cast<bool>()) return;
  if (py::len(path) == 0) raise_value_error(std::string("save_map is '', empty") + kSaveMapTakes);
  const py::str folder = os_path.attr("dirname")(path);
  if (py::len(folder) != 0 && !os_path.attr("isdir")(folder).cast<bool>()) {
    const bool exists = os_path.attr("exists")(folder).cast<bool>();
    raise_value_error("save_map is " + shown_path(place) + ": " + kept_short(py::repr(folder).cast<std::string>()) +
                      (exists ? " is not a folder" : " does not exist") + kSaveMapTakes);
  }
  const py::str extension = os_path.attr("splitext")(path)[py::int_(1)];
  // An extension shorter than two characters, none or a bare ".", passes: "plan" and "plan." are
  // both accepted.
  if (py::len(extension) < 2) return;
  const py::dict formats = import("matplotlib.backend_bases").attr("FigureCanvasBase").attr("get_supported_filetypes")();
  // The extension is compared without its dot and in lower case, so "plan.PNG" looks up "png".
  if (formats.contains(extension[py::slice(1, {}, {})].attr("lower")())) return;
  raise_value_error("save_map is " + shown_path(place) + ": matplotlib draws no " +
                    kept_short(py::repr(extension).cast<std::string>()) + " images (it draws " +
                    image_formats(formats) + ")" + kSaveMapTakes);
}

// The head reads kld.json and its parameter files from the folder.
void check_svm(const py::handle& folder) {
  if (folder.is_none()) return;
  if (!is_path(folder)) raise_type_error("svm is " + type_name(folder) + ", not a path" + kSvmTakes);
  const py::str path = given_path(folder);
  const py::module_ os_path = import("os.path");
  // An empty path is refused outright rather than having kld.json looked up in the current folder.
  if (py::len(path) > 0 && os_path.attr("isfile")(os_path.attr("join")(path, "kld.json")).cast<bool>()) return;
  raise_value_error("svm is " + shown_path(folder) + ", which holds no kld.json" + kSvmTakes);
}

// Each array becomes float32 data: numbers and booleans convert, nothing else does.
void check_ext_constants(const py::handle& constants) {
  if (constants.is_none()) return;
  if (!py::isinstance(constants, import("collections.abc").attr("Mapping"))) {
    raise_type_error("ext_constants is " + type_name(constants) + ", not a dict" + kExtConstantsTakes);
  }
  const py::object ndarray = import("numpy").attr("ndarray");
  for (const auto& item : constants.attr("items")()) {
    const py::object name = item[py::int_(0)];
    const py::object array = item[py::int_(1)];
    check_str(name, "ext_constants key " + kept_short(py::repr(name).cast<std::string>()), kExtConstantsTakes);
    const std::string where = "ext_constants[" + kept_short(py::repr(name).cast<std::string>()) + "]";
    if (!py::isinstance(array, ndarray)) {
      raise_type_error(where + " is " + type_name(array) + ", not a numpy array" + kExtConstantsTakes);
    }
    const char kind = py::reinterpret_borrow<py::array>(array).dtype().kind();
    // numpy kinds b, i, u and f pass; complex, strings, objects and dates are refused.
    if (std::string("biuf").find(kind) == std::string::npos) {
      raise_type_error(where + " holds " + dtype_name(array) + ", not numbers" + kExtConstantsTakes);
    }
  }
}

}  // namespace

void check_exporter_switches(const py::handle& mem_map, const py::handle& opt_map, const py::handle& save_map,
                             const py::handle& save_layers, const py::handle& copy_layers, const py::handle& svm,
                             const py::handle& ext_constants) {
  check_switch(mem_map, "mem_map", kMemMapTakes);
  check_switch(opt_map, "opt_map", kOptMapTakes);
  check_save_map(save_map);
  // mem_map has already passed check_switch, so the truth test sees a real bool.
  if (!save_map.is_none() && !truthy(mem_map)) {
    raise_value_error("save_map and mem_map=False exclude each other: the image draws the activation memory plan, "
                      "which mem_map=False leaves out");
  }
  check_save_layers(save_layers);
  check_copy_layers(copy_layers);
  check_svm(svm);
  check_ext_constants(ext_constants);
}

void check_exporter_options(const py::handle& name, const py::handle& labels, const py::handle& input_names,
                            const py::handle& output_names, const py::handle& normalization) {
  check_text(name, "name", kNameTakes);
  // Any iterable that is not text passes here; each label is checked only as run writes it.
  if (!labels.is_none() && (is_text_or_bytes(labels) || !py::isinstance<py::iterable>(labels))) {
    raise_type_error("labels is " + type_name(labels) + ", not a list" + kLabelsTakes);
  }
  check_names(input_names, "input_names", false, kInputNamesTakes);
  check_names(output_names, "output_names", true, kOutputNamesTakes);
  check_text(normalization, "normalization", kNormalizationTakes);
}

// run calls this after optimize and add_copy, so names are compared with the layers of the graph
// that is written.
void check_alternative_names(const py::handle& exporter, const py::handle& graph) {
  const py::object input_names = exporter.attr("input_names"), output_names = exporter.attr("output_names");
  check_name_count(input_names, graph.attr("orig_inputs"), "input_names", "input", kInputNamesTakes);
  check_name_count(output_names, graph.attr("orig_outputs"), "output_names", "output", kOutputNamesTakes);
  // Each name becomes one layer's: a name may go to one node only (a model input
  // that is a model output too may take it on both sides), and no other layer
  // bears it already.
  const py::object layers = graph.attr("dz_nx_graph");
  py::dict given;  // name -> (node, where)
  py::dict named;  // node -> (name, where)
  const auto take = [&](const py::handle& names, const py::handle& own, const char* argument,
                        const char* takes_text) {
    if (names.is_none()) return;
    size_t position = 0;
    for (const auto& given_name : names) {
      // bytes name the layer as the str they decode to
      const py::object name = PyUnicode_Check(given_name.ptr())
                                  ? py::reinterpret_borrow<py::object>(given_name)
                                  : import("builtins").attr("bytes")(given_name).attr("decode")("utf-8");
      // The counts were matched above, so each given name has an own node at the same position.
      const py::object node = own[py::int_(position)];
      const std::string where = std::string(argument) + "[" + std::to_string(position++) + "]";
      const std::string shown = kept_short(py::repr(name).cast<std::string>());
      if (py::len(name) == 0) raise_value_error(where + " is '', empty: each layer needs a name" + takes_text);
      // A name equal to its own node's name is allowed even though the graph already holds it.
      if (!node.equal(name) && layers.contains(name)) {
        raise_value_error(where + " is " + shown + ", the name of another layer of the model: each layer needs a "
                          "name of its own" + takes_text);
      }
      // A node that is both a model input and a model output can be named on both sides, but only
      // with the same name: input_names ['a'] and output_names ['b'] for the same node are
      // refused.
      if (named.contains(node)) {
        const py::tuple first = named[node];
        if (!name.equal(first[0])) {
          raise_value_error(where + " is " + shown + ", but " + first[1].cast<std::string>() + " gives " +
                            kept_short(py::repr(first[0]).cast<std::string>()) + " to the same layer, model input " +
                            "and output " + kept_short(py::repr(node).cast<std::string>()) +
                            ": a layer takes one name" + takes_text);
        }
      }
      named[node] = py::make_tuple(name, where);
      if (given.contains(name)) {
        const py::tuple first = given[name];
        // The same name given to the same node again, as an input and as an output, is accepted.
        if (node.equal(first[0])) continue;
        raise_value_error(where + " is " + shown + ", the name " +
                          first[1].cast<std::string>() + " gives too: each layer needs a name of its own" + takes_text);
      }
      given[name] = py::make_tuple(node, where);
    }
  };
  take(input_names, graph.attr("orig_inputs"), "input_names", kInputNamesTakes);
  take(output_names, graph.attr("orig_outputs"), "output_names", kOutputNamesTakes);
}

void check_export_graph(const py::handle& graph) {
  // Only the presence of these attributes is checked, not what they hold.
  const char* members[] = {"optimize", "dz_nx_graph", "orig_inputs", "orig_outputs"};
  const auto has = [&graph](const char* member) { return py::hasattr(graph, member); };
  if (std::all_of(std::begin(members), std::end(members), has)) return;
  raise_type_error("graph is " + type_name(graph) + ", not an export graph; graph takes the graph to write: an object "
                   "with optimize, dz_nx_graph, orig_inputs and orig_outputs, such as convert.py's ExportGraph");
}

// The position becomes the index shown in the message, as in labels[3].
void check_label(const py::handle& label, size_t position) {
  check_text(label, "labels[" + std::to_string(position) + "]", kLabelsTakes);
}

}  // namespace zk
