#include "importing/import_report.h"

#include "core/say.h"

namespace zk {

void report_import(const py::object& importer, const py::list& passed_through) {
  importer.attr("passed_through") = passed_through;
  if (py::len(passed_through) == 0) {
    say("Model imported successfully");
    return;
  }
  say("Model imported with unsupported operations passed through: " +
      py::str(", ").attr("join")(passed_through).cast<std::string>() + ". Log is located at " +
      py::str(importer.attr("log_path")).cast<std::string>());
}

void log_unsupported_operation(const std::string& op, const std::string& name, const std::string& log_path,
                               const std::string& inputs, const std::string& attributes) {
  log_line("info", "Unsupported operation: " + op);
  log_line("info", "Generating log for unsupported node: " + name + ". Log is located at " + log_path);
  log_line("warning", "Attempting to add unsupported node to graph");
  log_line("info", "Node name: " + name);
  log_line("info", "Operation type: " + op);
  log_line("info", "Input(s): " + inputs);
  log_line("info", "Attributes: \n" + attributes + "\n");
}

}  // namespace zk
