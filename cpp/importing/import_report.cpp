/*
 * Ends an import by storing the passed-through operation names on the importer and saying one line
 * about them. For an operation without a handler, it hands seven level-and-text records to the
 * package's log_records in a single call.
 */
#include "importing/import_report.h"

#include <utility>

#include "core/say.h"

namespace zk {

void report_import(const py::object& importer, const py::list& passed_through) {
  importer.attr("passed_through") = passed_through;
  if (py::len(passed_through) == 0) {
    say("Model imported successfully");
    return;
  }
  // The names are joined with ", ", followed by whatever log_said returns for the importer's
  // log_path.
  say("Model imported with unsupported operations passed through: " +
      py::str(", ").attr("join")(passed_through).cast<std::string>() + ". " +
      import("zorvane_kfm.utils").attr("log_said")(importer.attr("log_path")).cast<std::string>());
}

void log_unsupported_operation(const std::string& op, const std::string& name, const std::string& log_path,
                               const std::string& inputs, const std::string& attributes) {
  // A log that could not be made is not named; the import's line says why, once.
  const bool written = import("zorvane_kfm.utils").attr("log_written")(log_path).cast<bool>();
  // The path is quoted in the second record only when log_written reported the log as written.
  const std::pair<const char*, std::string> records[] = {
      {"info", "Unsupported operation: " + op},
      {"info", "Generating log for unsupported node: " + name + (written ? ". Log is located at " + log_path : "")},
      {"warning", "Attempting to add unsupported node to graph"},
      {"info", "Node name: " + name},
      {"info", "Operation type: " + op},
      {"info", "Input(s): " + inputs},
      {"info", "Attributes: \n" + attributes + "\n"},
  };
  py::list escaped;
  // Each record becomes a (level, text) tuple, with its text first passed through escaped_lines.
  for (const auto& [level, text] : records) escaped.append(py::make_tuple(level, escaped_lines(text)));
  import("zorvane_kfm.utils").attr("log_records")(escaped);
}

}  // namespace zk
