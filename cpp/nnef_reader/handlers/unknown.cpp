// The fallback for operations without a handler: the operation goes to the log
// and its output passes the input through unchanged, so that the graph stays
// connected downstream.
#include "core/errors.h"
#include "importing/import_report.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// The parameter `name`, else the first entry of `mapping` that names a tensor.
py::object tensor_entry(const py::object& mapping, const char* name) {
  if (mapping.contains(name)) return mapping[name];
  for (const auto& item : mapping.attr("values")()) {
    if (is_text(item)) return py::reinterpret_borrow<py::object>(item);
  }
  raise_key_error(std::string(name));
}

void import_unknown(const Op& op) {
  const py::object operation = op.operation();
  const std::string node_name = py::str(tensor_entry(operation.attr("outputs"), "output")).cast<std::string>();
  const std::string op_name = py::str(operation.attr("name")).cast<std::string>();
  log_unsupported_operation(op_name, node_name, py::str(op.self().attr("log_path")).cast<std::string>(),
                            py::str(operation.attr("inputs")).cast<std::string>(),
                            py::str(operation.attr("attribs")).cast<std::string>());
  const py::object input = tensor_entry(operation.attr("inputs"), "input");
  if (!is_text(input)) raise_type_error("input of unsupported operation '" + op_name + "' is not a tensor");
  const std::string input_name = input.cast<std::string>();
  const py::list shape = copy_list(op.graph().node(input_name)["output_shape"]);
  op.add(node_name, py::dict("op"_a = "reshape", "input"_a = input_name, "shape"_a = shape, "output_shape"_a = shape),
         {input_name});
}

}  // namespace

void bind_unknown_handler(ImporterClass& cls) {
  cls.def("import_unknown", [](py::object self, py::object operation) {
    import_unknown(Op(std::move(self), std::move(operation)));
  }, py::arg("operation"));
}

}  // namespace zk::nnef_reader
