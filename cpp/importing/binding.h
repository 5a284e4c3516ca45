// Handler binding from one table per family: each entry becomes the method
// prefix + op of the class and is registered for dispatch by name.
#pragma once

#include <initializer_list>
#include <string>

#include "core/handlers.h"
#include "core/python.h"

namespace zk {

template <class Handler>
struct HandlerEntry {
  const char* op;
  Handler handler;
};

// `wrap(handler)` gives the callable bound as the method; `arg` names its one argument.
template <class Class, class Handler, class Wrap>
void bind_handler_table(Class& cls, HandlerNames& names, const char* arg,
                        std::initializer_list<HandlerEntry<Handler>> entries, Wrap wrap) {
  for (const auto& entry : entries) {
    const std::string method = names.prefix() + entry.op;
    cls.def(method.c_str(), wrap(entry.handler), py::arg(arg));
    names.add(method);
  }
}

}  // namespace zk
