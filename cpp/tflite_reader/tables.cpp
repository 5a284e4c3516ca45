// The module tables, built once when the module is imported.
#include "core/array.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// Built at import and kept for the interpreter's lifetime.
py::dict* type_map = nullptr;
// Like type_map, this is set by bind_tables. The accessors below dereference both pointers, so
// bind_tables must run first.
py::dict* activations = nullptr;

py::dict build_type_map() {
  // Indexed by the tensor element type code. The null entry maps to the object dtype, which
  // read_buffer refuses as string data.
  static const char* const names[] = {"float32", "float16", "int32", "uint8", "int64", nullptr,
                                      "bool",    "int16",   "complex64", "int8", "float64"};
  py::dict table;
  // Codes above 10 have no entry, so tensor_datatype raises for them.
  for (int code = 0; code < 11; ++code) {
    table[py::int_(code)] = names[code] ? dtype(names[code]) : dtype("object");
  }
  return table;
}

py::dict build_activation_map() {
  py::dict table;
  // Codes 2 and any code above 4 have no entry.
  table[py::int_(0)] = "linear";
  table[py::int_(1)] = "relu";
  table[py::int_(3)] = "relu6";
  table[py::int_(4)] = "tanh";
  return table;
}

}  // namespace

const py::dict& tflite_type_map() { return *type_map; }
const py::dict& activation_map() { return *activations; }

void bind_tables(py::module_& m) {
  type_map = new py::dict(build_type_map());
  activations = new py::dict(build_activation_map());
  // The module attributes and the accessors share the same dict objects.
  m.attr("tflite_type_map") = *type_map;
  m.attr("activation_map") = *activations;
}

}  // namespace zk::tflite_reader
