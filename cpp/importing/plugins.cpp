#include "importing/plugins.h"

namespace zk {

py::list make_plugins(const py::object& owner, const py::object& user_ops, const char* class_name) {
  py::list plugins;
  if (user_ops.is_none()) return plugins;
  for (const auto& candidate : user_ops) {
    if (py::hasattr(candidate, class_name)) plugins.append(candidate.attr(class_name)(owner));
  }
  return plugins;
}

py::object find_handler(const py::object& owner, const py::iterable& plugins, const HandlerNames& names,
                        const std::string& op) {
  for (const auto& plugin : plugins) {
    py::object handler = find_plugin_handler(plugin, names.prefix(), op);
    if (!handler.is_none()) return handler;
  }
  return names.find(owner, op);
}

}  // namespace zk
