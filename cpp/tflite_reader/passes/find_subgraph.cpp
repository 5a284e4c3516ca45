// Cuts the imported graph at requested inputs and outputs; called by callers
// only, never by run. The nodes that fed only a new input stay for prune_graph.
#include <algorithm>
#include <map>

#include "core/errors.h"
#include "core/escape.h"
#include "core/say.h"
#include "importing/graph_cut.h"
#include "importing/graph_edits.h"
#include "importing/input_order.h"
#include "importing/shape_math.h"
#include "importing/subgraph_names.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"

namespace zk::tflite_reader {
namespace {

// The node the import left for a requested tensor: its own, or the one that
// carries it since (an operator that passes its input on, a model output laid
// back into the model's batches, as run names outputs). A name no node carries
// is kept as requested, for the warning to name.
py::list carrying_nodes(const TFLiteImporter& importer, const Graph& nodes, const py::handle& names) {
  py::list found;
  for (const auto& name : names) {
    const auto index = py::isinstance<py::str>(name) && !nodes.has(name.cast<std::string>())
                           ? importer.tensor_named(name.cast<std::string>())
                           : std::nullopt;
    if (index && importer.is_mapped(*index) && nodes.has(importer.node_of(*index))) {
      found.append(py::str(importer.node_of(*index)));
    } else {
      found.append(name);
    }
  }
  return found;
}

// A tensor of the model whose node the import folded into its readers (a
// space-to-batch a convolution takes as its own, a float16 constant's
// dequantize, a convolution output fused with its bias, a shape constant) has
// no node to cut at: the cut is refused, as subgraph_names makes it while
// importing. A name no tensor has stays for the warning.
void refuse_gone_tensors(const TFLiteImporter& importer, const Graph& nodes, const char* side, const py::list& names) {
  std::string gone;
  for (const auto& name : names) {
    if (!py::isinstance<py::str>(name) || nodes.has(name.cast<std::string>())) continue;
    if (!importer.tensor_named(name.cast<std::string>())) continue;
    gone += (gone.empty() ? "" : ", ") + kept_short(name.cast<std::string>());
  }
  if (gone.empty()) return;
  raise_value_error(std::string("find_subgraph cannot cut the model at the requested ") + side + " " + gone +
                    ": a tensor of the model that the imported graph holds no node for (folded into the layers that "
                    "read it); subgraph_names cuts at it while importing");
}

// The requested inputs the import holds in space (a convolution's result
// after a folded space-to-batch, and the steps that carry it): each is cut in
// the model's batches, or refused where its sizes do not give them.
std::vector<int32_t> inputs_in_space(const TFLiteImporter& importer, const Graph& nodes, const py::list& requested) {
  std::vector<int32_t> held;
  for (const auto& name : requested) {
    const auto index = importer.tensor_named(name.cast<std::string>());
    const SpaceBlock* block = index ? importer.held_in_space(*index) : nullptr;
    if (block == nullptr || block->awaits_convolution) continue;
    const Shape shape = nodes.node(importer.node_of(*index)).output_shape();
    if (!batched_shape(shape, *block)) {
      raise_value_error("find_subgraph cannot cut the model at the requested input " +
                        importer.shown_name(name.cast<std::string>()) + ": the import holds it in space at " +
                        importing::shape_text(shape) +
                        ", which the reader cannot take as the model's batches; subgraph_names cuts at it while "
                        "importing");
    }
    held.push_back(*index);
  }
  return held;
}

// A filter the import turned kernel dimensions first, as the convolutions
// read it, is no longer the model's tensor: as an output it would be given in
// another layout than the model's.
void refuse_turned_outputs(const py::list& requested, const py::list& nodes,
                           const std::map<std::string, Shape>& turned) {
  for (size_t i = 0; i < requested.size(); ++i) {
    const auto axes = turned.find(nodes[i].cast<std::string>());
    if (axes == turned.end() || !importing::order_needs_line(axes->second)) continue;
    raise_value_error("find_subgraph cannot cut the model at the requested output " +
                      kept_short(requested[i].cast<std::string>()) +
                      ": the import holds this filter kernel dimensions first, as the convolutions read it; "
                      "subgraph_names cuts at it while importing");
  }
}

// The clean-up holds a stored scalar as [1], as layers read it; cut there it
// is fed as the model's scalar, as subgraph_names makes it.
void give_scalar_its_shape(const TFLiteImporter& importer, const Graph& nodes, const std::string& node,
                           int32_t index) {
  if (importer.node_of(index) != node || !importer.has_shape(index) || !importer.tensor_shape(index).empty()) return;
  const Record record = nodes.node(node);
  if (record.output_shape() == Shape{1}) record.set("output_shape", Shape{});
}

bool listed(const py::handle& names, const std::string& name) { return names.contains(py::str(name)); }

// A requested tensor that a node of another name carries (a batch-to-space
// without crops gives back the data in space, a convolution's result held in
// space under the model output it gives) names that node, so that the file
// takes or gives the tensor asked for. A node whose own name is listed too
// keeps it, as does the one a cut takes the model's batches at: the data in
// space it carries goes on under that name.
void name_cut_node(const TFLiteImporter& importer, const std::string& node, const std::string& requested,
                   bool taken_in_batches) {
  const Graph nodes = importer.graph();
  if (node == requested || nodes.has(requested) || !nodes.has(node)) return;
  const bool kept = listed(importer.input_names, node) || listed(importer.output_names, node) ||
                    listed(importer.trim_input_names, node) || listed(importer.trim_output_names, node);
  if (kept && !taken_in_batches) return;
  importer.rename_node(node, requested);
}

}  // namespace

void TFLiteImporter::find_subgraph() {
  try {
    cut_subgraph();
  } catch (py::error_already_set& error) {
    shown_names_.say_in(error);
    throw;
  }
}

void TFLiteImporter::cut_subgraph() {
  const Graph nodes = graph();
  const py::list requested_inputs = importing::requested_side(trim_input_names, "trim_input_names");
  const py::list inputs = carrying_nodes(*this, nodes, requested_inputs);
  const py::list requested_outputs = importing::requested_side(trim_output_names, "trim_output_names");
  const py::list outputs = carrying_nodes(*this, nodes, requested_outputs);
  refuse_gone_tensors(*this, nodes, "input", inputs);
  refuse_gone_tensors(*this, nodes, "output", outputs);
  if (!all_nodes(nodes, inputs) || !all_nodes(nodes, outputs)) {
    say(messages::missing_subgraph_names);
    say_missing_nodes("input", nodes, inputs);
    say_missing_nodes("output", nodes, outputs);
    return;
  }
  refuse_turned_outputs(requested_outputs, outputs, turned_filters_);
  const std::vector<int32_t> held = inputs_in_space(*this, nodes, requested_inputs);
  auto needed = importing::cut_graph_at_inputs(nodes, inputs, py::len(outputs) > 0 ? outputs : output_names,
                                               "find_subgraph", requested_inputs,
                                               [this](const std::string& node) { return shown_name(node); });
  for (const auto& name : inputs) {
    const auto turned = turned_filters_.find(name.cast<std::string>());
    if (turned == turned_filters_.end() || !importing::order_needs_line(turned->second)) continue;
    importing::say_input_order(shown_name(turned->first), nodes.node(turned->first).output_shape(), turned->second);
  }
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::string node = inputs[i].cast<std::string>(), name = requested_inputs[i].cast<std::string>();
    const auto index = tensor_named(name);
    const bool in_batches = index && std::find(held.begin(), held.end(), *index) != held.end();
    if (index && !in_batches) give_scalar_its_shape(*this, nodes, node, *index);
    name_cut_node(*this, node, name, in_batches);
    if (in_batches) take_batches_at_cut(*index, node_of(*index) != node ? std::optional(node) : std::nullopt);
    if (needed.erase(node) != 0) needed.insert(nodes.has(name) ? name : node);
  }
  input_names = needed_inputs(importing::inputs_after_cut(carrying_nodes(*this, nodes, requested_inputs), input_names),
                              [&needed](const std::string& name) { return needed.count(name) != 0; });
  // As run does: the outputs held in space are laid back under their own
  // names first, then each output is named by the node that carries it.
  if (py::len(requested_outputs) > 0) output_names = requested_outputs;
  lay_back_outputs();
  for (const auto& name : requested_outputs) {
    const auto index = tensor_named(name.cast<std::string>());
    if (index && is_mapped(*index)) name_cut_node(*this, node_of(*index), name.cast<std::string>(), false);
  }
  output_names = carrying_nodes(*this, nodes, output_names);
}

}  // namespace zk::tflite_reader
