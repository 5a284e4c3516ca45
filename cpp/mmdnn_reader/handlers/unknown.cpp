// Operations without a handler: logged, and passed through as a reshape of
// their first input so that the nodes behind them keep a producer.
#include "core/errors.h"
#include "importing/import_report.h"
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

constexpr const char* kVariableMessage =
    "Found Variable in graph, graph may not be trained. Try exporting a trained frozen graph or convert variables to "
    "constants";

std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

void log_unsupported(const OpFrame& frame) {
  py::dict attributes;
  for (const auto& [key, value] : py::dict(frame.node().attr("attr"))) attributes[key] = text_of(value);
  log_unsupported_operation(frame.op_type(), frame.name(), text_of(frame.importer().log_path),
                            text_of(py::list(frame.node().attr("input"))), text_of(attributes));
}

void import_unknown(const OpFrame& frame) {
  log_unsupported(frame);
  // A variable means the model was not frozen; the caller's process goes on.
  if (frame.op_type() == "VariableV2") raise_value_error(kVariableMessage);
  if (frame.input_count() == 0) {
    frame.add(frame.name(), py::dict("shape"_a = py::cast(Shape{1}), "output_shape"_a = py::cast(Shape{1}),
                                     "op"_a = "reshape"));
    return;
  }
  const Record producer = frame.input_record(0);
  const py::list shape = producer.has("output_shape") ? copy_list(producer["output_shape"]) : py::list();
  const std::string input = frame.input_name(0);
  frame.add(frame.name(), py::dict("op"_a = "reshape", "input"_a = input, "shape"_a = shape, "output_shape"_a = shape),
            {input});
}

}  // namespace

bool is_variable_error(py::error_already_set& error) {
  return error.matches(PyExc_ValueError) && text_of(error.value()) == kVariableMessage;
}

void bind_unknown_handler(ImporterClass& cls) {
  cls.def("import_unknown", [](const py::object& self, const py::object& dnn_node) {
    import_unknown(OpFrame(self, dnn_node));
  }, py::arg("dnn_node"));
}

}  // namespace zk::mmdnn_reader
