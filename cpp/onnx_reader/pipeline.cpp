// run: the import steps in order, the node counts, the clean-up passes and the
// batch. Steps and passes are called through the Python object, so a subclass
// that overrides one is honoured.
#include "core/errors.h"
#include "core/place_notes.h"
#include "core/say.h"
#include "importing/acyclic.h"
#include "importing/layout_option.h"
#include "importing/model_outputs.h"
#include "onnx_reader/importer.h"
#include "onnx_reader/quantized/quantized_moves.h"

namespace zk::onnx_reader {
namespace {

// Looks the method up on the Python object and calls it, so a Python subclass's override runs in
// place of the C++ one.
void step(const py::object& self, const char* name) { self.attr(name)(); }

}  // namespace

// An output that no handler imported would be pruned away with everything
// before it; the import stops instead.
void ONNXImporter::check_outputs() const {
  const Graph nodes = graph();
  // Counts from 1 before the check, so the message uses position - 1: an unnamed first output
  // reads "output 0 of the graph has no name".
  size_t position = 0;
  for (const auto& name : output_names) {
    ++position;
    if (nodes.has(name)) continue;
    const std::string output = py::str(name);
    // The place text is empty for a named output.
    placed([&] {
      raise_value_error("Model output " + output + " was not imported: " + not_imported().why(output) +
                        "; request other outputs with subgraph_names");
    }, [&] { return Place{output.empty() ? "output " + std::to_string(position - 1) + " of the graph has no name" : ""};
    });
  }
}

// The passes run in this fixed order, each on the graph the one before left. find_subgraph_inputs
// comes just before prune_graph, which runs last.
void ONNXImporter::clean_graph(const py::object& self) {
  step(self, "back_propagate_format");
  step(self, "clean_pad");
  step(self, "clean_clip_to_relu6");
  step(self, "clean_expand_mul_to_resize_quant");
  step(self, "qdq_resolver");
  step(self, "clean_nchw_to_nhwc");
  step(self, "clean_transpose");
  step(self, "clean_filters");
  step(self, "clean_reduce_ops");
  step(self, "clean_params");
  step(self, "clean_constants");
  step(self, "clean_quant_dequant");
  step(self, "find_subgraph_inputs");
  step(self, "prune_graph");
}

// Copies the empty-list entry of `from` to `to`, so that refuse_empty_lists also checks `to`.
// emplace keeps any entry `to` already has.
void ONNXImporter::pass_empty_list(const std::string& from, const std::string& to) const {
  const auto found = empty_lists_.find(from);
  if (found != empty_lists_.end()) empty_lists_.emplace(to, found->second);
}

// Entries whose node the clean-up removed are skipped. The first kept one stops the import, naming
// its first reader, or calling it a model output when nothing reads it.
void ONNXImporter::refuse_empty_lists() const {
  const Graph nodes = graph();
  for (const auto& [name, list] : empty_lists_) {
    if (!nodes.has(name)) continue;
    const Names readers = nodes.successors(name);
    const std::string use =
        readers.empty() ? " as a model output" : ", which node " + line_name(readers.front()) + " reads as data";
    raise_value_error("Constant " + line_name(list.constant) + " gives an empty " + list.form + use);
  }
}

py::tuple ONNXImporter::run(const py::object& self) {
  // A second import would go into the graphs the first one filled.
  if (has_run_) raise_value_error("This ONNXImporter has already imported its model; make a new one to import again");
  // Set before any step runs, so an import that failed part way cannot be run again either.
  has_run_ = true;
  importing::warn_unknown_layout("input_format", input_format, {"none", "nchw", "nhwc"},
                                 "'nchw', the model's 4-D inputs taken as channels-first");
  const py::object outputs = onnx_graph.attr("output");
  const size_t output_count = py::len(outputs);
  for (size_t i = 0; i < output_count; ++i) output_names.append(outputs[py::int_(i)].attr("name"));
  // Unless trim_output_names is truthy, the model must list outputs.
  if (!truthy(trim_output_names)) importing::require_outputs(output_names, source_);
  step(self, "generate_import_graph");
  step(self, "import_inputs");
  step(self, "import_constants");
  step(self, "import_nodes");
  // These checks run on the imported graph before the counts and the clean-up.
  refuse_unused_default_shape();
  importing::require_acyclic(graph(), line_namer());
  check_outputs();
  // Counts the ONNX graph's inputs, initializers and nodes together.
  onnx_nodes = py::int_(py::len(onnx_graph.attr("input")) + py::len(onnx_graph.attr("initializer")) +
                        py::len(onnx_graph.attr("node")));
  say("ONNX model has %d nodes", onnx_nodes);
  orig_nodes = py::int_(graph().size());
  say("Imported model has %d nodes", orig_nodes);
  step(self, "clean_graph");
  // The clean-up must leave a node for each model output.
  importing::require_output_nodes(graph(), output_names);
  refuse_empty_lists();
  refuse_changed_quant_axes(graph());
  folding_budget_.spend_shared(graph(), line_namer());
  // Counted after the clean-up and the folding budget, before set_batch changes the graph.
  opt_nodes = py::int_(graph().size());
  say("Cleaned model has %d nodes", opt_nodes);
  step(self, "set_batch");
  drop_unread_inputs();
  refuse_listed_without_node();
  refuse_open_inputs();
  say_reordered_inputs();
  // Runs last, just before the graph, input names and output names are returned.
  restore_model_order();
  return py::make_tuple(nxgraph, input_names, output_names);
}

}  // namespace zk::onnx_reader
