#include "importing/plugins.h"

namespace zk {

py::object make_plugin(const py::object& owner, const py::handle& candidate, const char* class_name) {
  if (!py::hasattr(candidate, class_name)) return py::none();
  return candidate.attr(class_name)(owner);
}

py::list make_plugins(const py::object& owner, const py::object& user_ops, const char* class_name) {
  py::list plugins;
  if (user_ops.is_none()) return plugins;
  for (const auto& candidate : user_ops) {
    py::object plugin = make_plugin(owner, candidate, class_name);
    if (!plugin.is_none()) plugins.append(plugin);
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
