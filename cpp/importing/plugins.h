// User-op plug-ins: objects that may carry a class named like the reader or
// exporter; its handlers win over the built-in ones.
#pragma once

#include <string>

#include "core/handlers.h"
#include "core/python.h"

namespace zk {

// user_ops as a reader or the exporter takes it: None, a list or a tuple
// whose plug-in classes are callable (TypeError naming the argument otherwise).
void check_user_ops(const py::handle& user_ops);

// The instance of `class_name` that one plug-in makes for `owner`, or None
// when the plug-in offers no such class.
py::object make_plugin(const py::object& owner, const py::handle& candidate, const char* class_name);

// Instances of `class_name` from every plug-in that offers it, each
// constructed with `owner`; user_ops checked first.
py::list make_plugins(const py::object& owner, const py::object& user_ops, const char* class_name);

// A plug-in's handler for `op` (plug-ins in order), else the owner's
// registered handler, else None.
py::object find_handler(const py::object& owner, const py::iterable& plugins, const HandlerNames& names,
                        const std::string& op);

}  // namespace zk
