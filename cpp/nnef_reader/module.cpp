// The module zorvane_kfm.nnef_reader and its class NNEFImporter.
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

constexpr const char* kClassDoc =
    "\n    Iterates through a NNEF (v 1.0.1) graph def\n"
    "    and generates a networkx OrderedDiGraph representing the computation graph\n"
    "    of the model.\n    ";

}  // namespace
}  // namespace zk::nnef_reader

PYBIND11_MODULE(nnef_reader, m) {
  zk::translate_cast_errors();
  using namespace zk::nnef_reader;
  m.attr("logging") = zk::import("logging");
  m.attr("math") = zk::import("math");
  m.attr("os") = zk::import("os");
  m.attr("rt") = zk::import("zorvane.rt");
  m.attr("nx") = zk::import("networkx");
  // Importing the submodule also binds it as the attribute nnef.parser of the nnef package.
  zk::import("nnef.parser");
  m.attr("nnef") = zk::import("nnef");
  m.attr("np") = zk::import("numpy");
  // Only these two utilities are bound, as attributes of this module.
  const zk::py::module_ utils = zk::import("zorvane_kfm.utils");
  m.attr("pad_kernel") = utils.attr("pad_kernel");
  m.attr("setup_logger") = utils.attr("setup_logger");

  // dynamic_attr lets each instance hold arbitrary Python attributes, which is where the
  // importer's shared state lives.
  ImporterClass cls(m, "NNEFImporter", zk::py::dynamic_attr(), kClassDoc);
  // Each family adds its methods to the same class. Handler families also register their names in
  // handler_names() as bind_handlers binds them.
  bind_core(cls);
  bind_conversion(cls);
  bind_node_conversions(cls);
  bind_broadcast(cls);
  bind_window_helpers(cls);
  bind_relabelling(cls);
  bind_source_handlers(cls);
  bind_elementwise_handlers(cls);
  bind_conv_handlers(cls);
  bind_pooling_handlers(cls);
  bind_separable_handlers(cls);
  bind_reduce_handlers(cls);
  bind_reshaping_handlers(cls);
  bind_slicing_handlers(cls);
  bind_joining_handlers(cls);
  bind_dense_handlers(cls);
  bind_normalization_handlers(cls);
  bind_unknown_handler(cls);
}
