// The part of a model the TFLite and ONNX readers are asked to import:
// `subgraph_names`, the pair [input names, output names].
#pragma once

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
// list of tensor names) with TypeError, each saying what subgraph_names takes.
SubgraphNames requested_subgraph(const py::object& subgraph_names);

}  // namespace zk::importing
