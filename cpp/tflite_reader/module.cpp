// The module zorvane_kfm.tflite_reader: its tables and the class TFLiteImporter.
#include "core/arguments.h"
#include "core/errors.h"
#include "core/python.h"
#include "importing/reader_run.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

void bind_tables(py::module_& m);
void bind_schema_views(py::module_& m, ImporterClass& cls);

// The function-local static is built on the first call and shared by every later one, so every
// caller sees one table with the prefix "import_".
HandlerNames& handler_names() {
  static HandlerNames names("import_");
  return names;
}

namespace {

// Value -> name for every public attribute of `source`, in sorted name order.
void gen_enum_dict(const py::object& source, py::dict dest_dict) {
  // PyObject_Dir returns a new reference, or null with a Python error set. Stealing it leaves this
  // list as its only owner, and the null check below rethrows that error.
  const auto names = py::reinterpret_steal<py::list>(PyObject_Dir(source.ptr()));
  if (!names) throw py::error_already_set();
  for (const auto& name : names) {
    const std::string text = name.cast<std::string>();
    // rfind at position 0 tests only whether the name starts with '_', so private and dunder names
    // are skipped.
    if (text.rfind('_', 0) == 0) continue;
    // Keys are the attribute values. If two public names hold the same value, the one later in
    // dir's sorted order replaces the earlier.
    dest_dict[py::getattr(source, name)] = name;
  }
}

}  // namespace

void bind_importer(py::module_& m) {
  // py::dynamic_attr lets Python code set attributes on an importer beyond the fields bound below.
  ImporterClass cls(m, "TFLiteImporter", py::dynamic_attr());
  // Only input_model is required; input_format, batch and subgraph_names default to "none", 1 and
  // None.
  cls.def(py::init<const py::object&, py::object, py::object, const py::object&>(), py::arg("input_model"),
          py::arg("input_format") = "none", py::arg("batch") = 1, py::arg("subgraph_names") = py::none());
  refuse_other_arguments(cls, "TFLiteImporter", {"input_model", "input_format", "batch", "subgraph_names"}, 1);
  // These fields are bound read-write, so Python reads and assignments go straight to the C++
  // members. The message fields can therefore be replaced before a run.
  cls.def_readwrite("tflite_model", &TFLiteImporter::tflite_model)
      .def_readwrite("nxgraph", &TFLiteImporter::nxgraph)
      .def_readwrite("import_nxgraph", &TFLiteImporter::import_nxgraph)
      .def_readwrite("input_names", &TFLiteImporter::input_names)
      .def_readwrite("output_names", &TFLiteImporter::output_names)
      .def_readwrite("input_format", &TFLiteImporter::input_format)
      .def_readwrite("batch", &TFLiteImporter::batch)
      .def_readwrite("opcode_dict", &TFLiteImporter::opcode_dict)
      .def_readwrite("tensor_map", &TFLiteImporter::tensor_map)
      .def_readwrite("trim_input_names", &TFLiteImporter::trim_input_names)
      .def_readwrite("trim_output_names", &TFLiteImporter::trim_output_names)
      .def_readwrite("calc_warning_message", &TFLiteImporter::calc_warning_message)
      .def_readwrite("fuse_act_warning_message", &TFLiteImporter::fuse_act_warning_message)
      .def_readwrite("calc_not_implemented_message", &TFLiteImporter::calc_not_implemented_message)
      .def_readwrite("op_not_supported_message", &TFLiteImporter::op_not_supported_message);
  bind_schema_views(m, cls);
  cls.def("gen_opcode_dict", &TFLiteImporter::gen_opcode_dict)
      .def_static("gen_enum_dict", &gen_enum_dict, py::arg("source"), py::arg("dest_dict"))
      .def("run",
           [](const py::object& self) {
             // The importer is cast back out of self inside run_reader, and self is also handed to
             // run, so the Python object is passed along with the C++ one.
             return importing::run_reader(self, [&] { return self.cast<TFLiteImporter&>().run(self); });
           })
      .def("generate_import_graph", &TFLiteImporter::generate_import_graph)
      .def("import_inputs", &TFLiteImporter::import_inputs)
      .def("import_constants", &TFLiteImporter::import_constants)
      .def("import_operations", [](const py::object& self) { self.cast<TFLiteImporter&>().import_operations(self); })
      .def("clean_graph", &TFLiteImporter::clean_graph)
      .def("calc_binary_shape", [](const TFLiteImporter&, const Shape& x, const Shape& y) {
        // The bound importer is ignored: the shape comes from x and y alone.
        return calc_binary_shape(x, y);
      }, py::arg("x"), py::arg("y"))
      .def("modify_to_constants", &TFLiteImporter::modify_to_constants)
      .def("clean_filters", &TFLiteImporter::clean_filters)
      .def("fold_padding", &TFLiteImporter::fold_padding)
      .def("expand_activations", &TFLiteImporter::expand_activations)
      .def("prune_graph", &TFLiteImporter::prune_graph)
      // Its refusals name what the model names, as run's do.
      .def("find_subgraph", [](const py::object& self) {
        // Unlike run, nothing is returned to Python here.
        importing::run_reader(self, [&] { self.cast<TFLiteImporter&>().find_subgraph(); });
      });
  bind_handler_families(cls, handler_names());
}

}  // namespace zk::tflite_reader

// Creating the module sets math, nx and np on it as the imported Python modules. It binds the
// tables before the importer class.
PYBIND11_MODULE(tflite_reader, m) {
  // Installed first, so that cast failures in any binding below are translated.
  zk::translate_cast_errors();
  using namespace zk::tflite_reader;
  m.attr("math") = zk::import("math");
  m.attr("nx") = zk::import("networkx");
  m.attr("np") = zk::import("numpy");
  bind_tables(m);
  bind_importer(m);
}
