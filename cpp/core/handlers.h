// Handler dispatch by name. A name read from a model file reaches only
// methods registered as handlers, never a pipeline method of the class.
#pragma once

#include <string>
#include <unordered_set>

#include "core/python.h"

namespace zk {

class HandlerNames {
 public:
  explicit HandlerNames(std::string prefix) : prefix_(std::move(prefix)) {}

  const std::string& prefix() const { return prefix_; }
  void add(const std::string& handler_name) { names_.insert(handler_name); }
  bool contains(const std::string& handler_name) const { return names_.count(handler_name) != 0; }

  // Also dispatch to methods that a Python subclass of `base` adds under a
  // handler name; the base class's own attributes stay out of reach.
  void accept_subclass_handlers(const py::handle& base) { base_ = base; }

  // The bound handler for `op` on `owner` (so Python subclasses may override it),
  // or None when `op` names no registered handler.
  py::object find(const py::handle& owner, const std::string& op) const;

 private:
  py::object subclass_handler(const py::handle& owner, const std::string& name) const;

  std::string prefix_;
  std::unordered_set<std::string> names_;
  py::handle base_;  // borrowed: the class lives as long as its module
};

// A plug-in's own handler for `op`: a public callable attribute named prefix + op
// on the plug-in object, or None.
py::object find_plugin_handler(const py::handle& plugin, const std::string& prefix, const std::string& op);

}  // namespace zk
