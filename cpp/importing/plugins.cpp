/*
 * Validates user_ops, builds the plug-in instances for a reader or exporter, and looks up handlers
 * with the plug-ins ahead of the owner's own. make_plugins runs check_user_ops before building
 * anything, so a bad item is refused before any plug-in class is called. find_handler then asks
 * the plug-ins in list order.
 */
#include "importing/plugins.h"

#include "core/errors.h"

namespace zk {
namespace {

// Appended to each TypeError here, so both refusals end with the same hint on what user_ops takes.
constexpr const char* kUserOpsTakes = "; user_ops takes plug-in objects, each with a class named like the reader or "
                                     "exporter it serves: a list such as [my_ops]";

// A plug-in's class is called with the reader or exporter: one that cannot be
// is refused by name. Other items offer nothing and are passed over.
void check_plugin_classes(const py::handle& candidate, const std::string& where) {
  // All three served names are checked on each item, so an item built for one reader also has its
  // other classes checked.
  for (const char* served : {"NNEFImporter", "MMdnnImporter", "ZorvaneExporter"}) {
    if (!py::hasattr(candidate, served)) continue;
    const py::object plugin_class = candidate.attr(served);
    // Any callable passes this check, not only a class.
    if (PyCallable_Check(plugin_class.ptr())) continue;
    raise_type_error(where + "." + served + " is " + type_name(plugin_class) + ", not a class" + kUserOpsTakes);
  }
}

}  // namespace

void check_user_ops(const py::handle& user_ops) {
  if (user_ops.is_none()) return;
  // Only a list or tuple is accepted; other iterables, such as a generator or a set, are refused.
  if (!is_list_or_tuple(user_ops)) raise_type_error("user_ops is " + type_name(user_ops) + ", not a list" + kUserOpsTakes);
  size_t position = 0;
  // position names the item in the error, for example "user_ops[2].NNEFImporter is int, not a
  // class".
  for (const auto& candidate : user_ops) check_plugin_classes(candidate, "user_ops[" + std::to_string(position++) + "]");
}

py::object make_plugin(const py::object& owner, const py::handle& candidate, const char* class_name) {
  if (!py::hasattr(candidate, class_name)) return py::none();
  return candidate.attr(class_name)(owner);
}

py::list make_plugins(const py::object& owner, const py::object& user_ops, const char* class_name) {
  check_user_ops(user_ops);
  py::list plugins;
  // With user_ops set to None, the result is an empty list.
  if (user_ops.is_none()) return plugins;
  for (const auto& candidate : user_ops) {
    py::object plugin = make_plugin(owner, candidate, class_name);
    // Items without the class are skipped, and the order of user_ops is kept.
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
  // Reached only when no plug-in has a handler for op.
  return names.find(owner, op);
}

}  // namespace zk
