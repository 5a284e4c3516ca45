// The line that ends an import: success, or the operations that were passed
// through unconverted (a model that would compute wrong numbers).
#pragma once

#include <string>

#include "core/python.h"

namespace zk {

// Sets the importer's `passed_through` to the operation names (in dispatch
// order) and says how the import went, quoting the importer's `log_path`, or
// saying why that log could not be written.
void report_import(const py::object& importer, const py::list& passed_through);

// Logs an operation without a handler, named `name`, with its inputs and
// attributes as text, quoting the log's path where the log could be written:
// root-logger records that the package's log takes as its own.
void log_unsupported_operation(const std::string& op, const std::string& name, const std::string& log_path,
                               const std::string& inputs, const std::string& attributes);

}  // namespace zk
