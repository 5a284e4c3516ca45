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

}  // namespace zk
