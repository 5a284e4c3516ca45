/*
 * Resolves handler methods by prefixed operation name: registered names are fetched from the owner
 * directly, other names reach only callables a subclass defines on its class and the base class
 * lacks.
 */
#include "core/handlers.h"

#include <cctype>

namespace zk {
namespace {

bool is_identifier(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

py::object HandlerNames::find(const py::handle& owner, const std::string& op) const {
  const std::string name = prefix_ + op;
  // A registered name the owner lacks yields None rather than raising.
  if (contains(name)) return py::getattr(owner, name.c_str(), py::none());
  if (!base_ || !is_identifier(op)) return py::none();
  return subclass_handler(owner, name);
}

py::object HandlerNames::subclass_handler(const py::handle& owner, const std::string& name) const {
  // Any attribute the base has, inherited ones included, stays out of reach.
  if (py::hasattr(base_, name.c_str())) return py::none();
  // Defined by the class, not set on the instance.
  if (!py::hasattr(py::type::handle_of(owner), name.c_str())) return py::none();
  py::object handler = py::getattr(owner, name.c_str());
  return PyCallable_Check(handler.ptr()) ? handler : py::none();
}

py::object find_plugin_handler(const py::handle& plugin, const std::string& prefix, const std::string& op) {
  if (plugin.is_none() || !is_identifier(op)) return py::none();
  py::object handler = py::getattr(plugin, (prefix + op).c_str(), py::none());
  return PyCallable_Check(handler.ptr()) ? handler : py::none();
}

}  // namespace zk
