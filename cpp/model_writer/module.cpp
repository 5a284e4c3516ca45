// zorvane_kfm.model_writer: writes an ExportGraph as a KFM model file.
#include "core/errors.h"
#include "core/python.h"
#include "importing/made_names.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"
#include "model_writer/emitters/emitters.h"

PYBIND11_MODULE(model_writer, module) {
  using namespace zk;
  module.attr("os") = import("os");
  module.attr("sys") = import("sys");
  module.attr("Sequence") = import("collections.abc").attr("Sequence");
  module.attr("nx") = import("networkx");
  module.attr("np") = import("numpy");
  module.attr("rt") = import("zorvane.rt");
  module.attr("kfmx") = import("zorvane.kfmx");
  module.attr("Builder") = import("zorvane.flatbuffers").attr("Builder");
  module.attr("nt") = import("zorvane.flatbuffers").attr("number_types");
  module.attr("string_types") = import("six").attr("string_types");
  module.attr("count") = import("itertools").attr("count");

  translate_cast_errors();

  add_element_type_tables(module);
  module.attr("BetterBuilder") = make_better_builder(module);
  bind_label_file(module);
  // For the tests: the words a refusal takes for the nodes a reader made.
  module.def(
      "_say_made_names",
      [](const py::object& error, const py::object& graph) { importing::say_made_names(error, Graph(graph)); },
      py::arg("error"), py::arg("graph"));

  py::class_<ZorvaneExporter> cls(module, "ZorvaneExporter", py::dynamic_attr());
  // Lives as long as the module: dispatch consults it on every run.
  auto* names = new HandlerNames("export_");
  names->accept_subclass_handlers(cls);
  bind_tensor_writer(cls);
  bind_layer_writer(cls);
  bind_input_layers(cls, *names);
  bind_model_checks(cls);
  bind_layer_shapes(cls);
  bind_array_fit(cls);
  bind_memory_planner(cls);
  bind_svm_head(cls);
  bind_layer_emitters(cls, *names);
  bind_exporter(cls, *names);
}
