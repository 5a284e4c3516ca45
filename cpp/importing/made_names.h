// Nodes a reader makes for its own steps (their names hold "_zq"), and how a
// refusal names them: by the model's node they serve.
#pragma once

#include <string>

#include "core/graph.h"
#include "core/python.h"

namespace zk::importing {

// Whether `name` is one a reader made for its own steps.
bool made_name(const std::string& name);

// The node of the model that the made node `name` serves: the first after it
// that is the model's own; `name` itself when none is.
std::string served_node(const Graph& graph, const std::string& name);

// The error's (an exception object's) message (or first argument) and notes with each node of `graph`
// a reader made said as the model's node: where a line calls it a node, as the
// layer or constant the conversion makes for that node, and elsewhere as that
// node, with a note of what is made for it. A tensor node made for a name the
// model repeats or lacks is said as the model shows the tensor.
void say_made_names(const py::object& error, const Graph& graph);

// say_made_names for a refusal (an Exception) raised while `graph` was built or
// written; nothing for no graph (None), or one the names cannot be walked in.
void say_made_names_in_refusal(py::error_already_set& error, const py::object& graph);

}  // namespace zk::importing
