// The part of a model the TFLite and ONNX readers are asked to import:
// `subgraph_names`, the pair [input names, output names].
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/graph.h"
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

// The names one side requests, as `trim_input_names` or `trim_output_names`
// (`attribute`) holds them when a step reads them: a caller may have set the
// attribute since. Refused as requested_subgraph refuses an item, naming the
// attribute; each name is taken once, where it is first listed, as a file
// lists a tensor once.
py::list requested_side(const py::handle& names, const char* attribute);

// The input list after an input cut: the `requested` inputs, then the model
// inputs `listed` names that are not among them (those the part after the cut
// still reads stay listed).
py::list inputs_after_cut(const py::list& requested, const py::handle& listed);

// The positions of an operator's `outputs` that an input cut makes model inputs
// in place of the operator: each output the cut part keeps (a node of
// `tensors`, an omitted one aside), when every one is listed in `requested` and
// has no node in `nodes` yet. None otherwise, and the operator is imported.
std::vector<size_t> outputs_cut(const Names& outputs, const py::handle& requested, const Graph& tensors,
                                const Graph& nodes);

// Requested inputs that are tensors of the model but that the output cut left
// out, as no requested output needs them: each with the requested output that
// lies before it, or "" where none does.
using InputsPastOutputs = std::map<std::string, std::string>;

// The lines that follow a warning of requested names not found: the requested
// `side` ("input", "output") names that `found` does not find, in request order,
// those of `past` said apart as needed by no requested output. Nothing when all
// are found.
void say_missing_names(const char* side, const py::handle& requested,
                       const std::function<bool(const py::handle&)>& found, const InputsPastOutputs& past = {});

// What reads a tensor that lies before an input cut: the `op` that gives `tensor`.
struct CutReader {
  std::string op;
  std::string tensor;
};

// The refusal of an input cut at `inputs`, asked of `asker` ("subgraph_names",
// "find_subgraph"), where the outputs need `tensor`, which lies before the cut,
// by another way: through `reader`, or as a model output when there is none.
[[noreturn]] void refuse_cut(const char* asker, const py::handle& inputs, const std::string& tensor,
                             const std::optional<CutReader>& reader);

}  // namespace zk::importing
