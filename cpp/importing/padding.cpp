/*
 * Builds pad records and folds zero-filled pads into the one convolution that reads them. The
 * reader's merge decides the convolution's combined padding. The convolution is then rewired to
 * the pad's own input, and the folded pads are removed together after the pass.
 */
#include "importing/padding.h"

#include "core/array.h"
#include "core/graph_bulk.h"
#include "importing/listed_names.h"

using namespace pybind11::literals;

namespace zk::importing {
namespace {

bool all_equal(const py::handle& value, const py::handle& other) {
  // numpy's equal broadcasts, so a scalar fill value compared with a per-channel zero point must
  // match every entry.
  return np_call("all", np_call("equal", value, other)).cast<bool>();
}

}  // namespace

py::dict pad_record(const std::string& input, const Shape& head, const Shape& tail, const py::handle& value,
                    const py::handle& datatype) {
  return py::dict("op"_a = "pad", "input"_a = input, "head"_a = head, "tail"_a = tail, "value"_a = value,
                  "datatype"_a = datatype);
}

bool pads_with_zero(const Record& pad) {
  if (!pad.has("value") || pad["value"].is_none()) return true;
  // On a quantized grid the integer 0 is a real zero only where it is the zero point.
  const bool quantized = pad.has("zero_point") && np_call("size", pad["zero_point"]).cast<int64_t>() > 0;
  return all_equal(pad["value"], quantized ? pad["zero_point"] : py::int_(0));
}

void fold_pads_into_convs(const Graph& nodes, const py::handle& output_names, const PaddingMerge& merge) {
  const ListedNames outputs(py::reinterpret_borrow<py::object>(output_names));
  Names folded;
  for (const std::string& name : nodes.nodes()) {
    const Record pad = nodes.node(name);
    if (pad.op() != "pad" || outputs.contains(name)) continue;
    const Names consumers = nodes.successors(name);
    // A pad that feeds several nodes, or none, stays as it is.
    if (consumers.size() != 1) continue;
    const Record conv = nodes.node(consumers.front());
    // A transposed convolution's padding crops its result: no pad of its input folds into it.
    if (conv.op() != "conv" || !conv.has("input") || conv.text("input") != name) continue;
    const auto merged = merge(pad.ints("head"), pad.ints("tail"), conv);
    // Either refusal, from merge or from the zero check, leaves the pad and the convolution
    // untouched.
    if (!merged || !pads_with_zero(pad)) continue;
    conv.set("head", merged->first);
    conv.set("tail", merged->second);
    const std::string input = pad.text("input");
    conv.set("input", input);
    // Links the pad's input straight to the convolution. The old pad-to-convolution edge leaves
    // when the pad is removed.
    nodes.add_edge(input, consumers.front());
    folded.push_back(name);
  }
  // Folded pads leave together, after every node has been visited.
  remove_nodes(nodes, folded);
}

}  // namespace zk::importing
