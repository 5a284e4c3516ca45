// The part of a model the TFLite and ONNX readers are asked to import:
// `subgraph_names`, the pair [input names, output names].
#pragma once

#include <functional>

#include "core/python.h"

namespace zk::importing {

// The caller's requested input and output names: the very lists given, so
// that a later change to them is seen; new empty lists when none are given.
struct SubgraphNames {
  py::object inputs;
  py::object outputs;
};

// `subgraph_names` taken apart. None or an empty sequence requests nothing;
// items after the second are not read. A sequence of fewer than two items is
// refused with IndexError, any other form (not a sequence, an item that is no
// list of tensor names) with TypeError, and a name no model holds (text that is
// not UTF-8) with ValueError, each saying what subgraph_names takes.
SubgraphNames requested_subgraph(const py::object& subgraph_names);

// The line that follows a warning of requested names not found: the requested
// `side` ("input", "output") names that `found` does not find, in request order.
// Nothing when all are found.
void say_missing_names(const char* side, const py::handle& requested,
                       const std::function<bool(const py::handle&)>& found);

}  // namespace zk::importing
