// The module zorvane_kfm.mmdnn_reader: the class MMdnnImporter and the
// services it calls.
#include "core/arguments.h"
#include "core/errors.h"
#include "core/python.h"
#include "importing/reader_run.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {

// A function-local static, so the registry exists before any handler family adds to it, whatever
// the order of static initialisation.
HandlerNames& handler_names() {
  static HandlerNames names("import_");
  return names;
}

void bind_lookups(ImporterClass& cls);
void bind_tensor_helpers(ImporterClass& cls);
void bind_constant_evaluation(ImporterClass& cls);

void bind_importer(py::module_& m) {
  ImporterClass cls(m, "MMdnnImporter", py::dynamic_attr(),
                    "Iterates through an MMdnn graph definition (from a frozen .pb file) and generates a networkx "
                    "OrderedDiGraph representing the model's computation graph.");
  cls.def(py::init<>());
  // The default constructor is kept and wrapped: the C++ object is built first, then load fills it
  // from the arguments.
  py::object construct = cls.attr("__init__");
  cls.attr("__init__") = py::cpp_function(
      [construct](const py::object& self, const py::object& graph_prefix, const py::object& default_shape,
                  const py::object& user_ops) {
        // construct runs the bound default constructor on self before self is cast and loaded.
        construct(self);
        self.cast<MMdnnImporter&>().load(self, graph_prefix, default_shape, user_ops);
      },
      py::name("__init__"), py::is_method(cls), py::arg("graph_prefix"), py::arg("default_shape") = py::none(),
      py::arg("user_ops") = py::list());
  refuse_other_arguments(cls, "MMdnnImporter", {"graph_prefix", "default_shape", "user_ops"}, 1);
  // Bound read/write to the C++ members, so an assignment from Python replaces what the C++
  // handlers read.
  cls.def_readwrite("user_ops", &MMdnnImporter::user_ops)
      .def_readwrite("graph", &MMdnnImporter::graph)
      .def_readwrite("weights", &MMdnnImporter::weights)
      .def_readwrite("default_shape", &MMdnnImporter::default_shape)
      .def_readwrite("node_alias", &MMdnnImporter::node_alias)
      .def_readwrite("nxgraph", &MMdnnImporter::nxgraph)
      .def_readwrite("input_nodes", &MMdnnImporter::input_nodes)
      .def_readwrite("output_nodes", &MMdnnImporter::output_nodes)
      .def_readwrite("node_name_read", &MMdnnImporter::node_name_read)
      .def_readwrite("log_path", &MMdnnImporter::log_path)
      .def_readwrite("passed_through", &MMdnnImporter::passed_through);
  cls.def("run",
          [](const py::object& self) {
            // run_reader wraps only run; create_nodes stays callable on its own without it.
            return importing::run_reader(self, [&] { return self.cast<MMdnnImporter&>().run(self); });
          })
      .def("create_nodes", [](const py::object& self) { return self.cast<MMdnnImporter&>().create_nodes(self); })
      .def("get_output_nodes", &MMdnnImporter::get_output_nodes);
  bind_lookups(cls);
  bind_tensor_helpers(cls);
  bind_constant_evaluation(cls);
  bind_handler_families(cls);
}

}  // namespace zk::mmdnn_reader

PYBIND11_MODULE(mmdnn_reader, m) {
  zk::translate_cast_errors();
  using namespace zk;
  // These module attributes are the names the importer and its handlers look up on the module;
  // load, for one, reads load_protobuf_from_file, graph_mmdnn and setup_logger.
  m.attr("logging") = import("logging");
  m.attr("math") = import("math");
  // The IR module is exposed twice: as a whole as graph_mmdnn, whose GraphDef load builds, and
  // through its loader alone.
  const py::module_ ir = import("zorvane_kfm.mmdnn_ir");
  m.attr("graph_mmdnn") = ir;
  m.attr("load_protobuf_from_file") = ir.attr("load_protobuf_from_file");
  m.attr("nx") = import("networkx");
  m.attr("np") = import("numpy");
  m.attr("rt") = import("zorvane.rt");
  const py::module_ utils = import("zorvane_kfm.utils");
  for (const char* name : {"gen_ssd_output", "pad_kernel", "setup_logger"}) m.attr(name) = utils.attr(name);
  mmdnn_reader::bind_importer(m);
}
