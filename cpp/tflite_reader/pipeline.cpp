// run: the import steps in order, the clean-up passes, the node counts.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "importing/acyclic.h"
#include "importing/model_outputs.h"
#include "importing/shape_math.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// A file holds no scale of 0 and none below float32's normal numbers (the
// writer refuses those not finite): integers computed at run time under such a
// scale have no values the file could give back. Folded values keep theirs.
void refuse_subnormal_scales(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    if (!record.has("quant_scale") || record.has("np_tensor")) continue;
    const py::array_t<float, py::array::c_style | py::array::forcecast> scales(record["quant_scale"]);
    for (py::ssize_t i = 0; i < scales.size(); ++i) {
      const float scale = scales.data()[i];
      if (!std::isfinite(scale) || std::fabs(scale) >= std::numeric_limits<float>::min()) continue;
      raise_value_error("Tensor " + name + " is quantized with scale " +
                        py::str(np_call("float32", scale)).cast<std::string>() +
                        ", which a file does not hold: its scales are of a magnitude within float32's normal "
                        "numbers");
    }
  }
}

// A constant without entries serves operators that read its values while
// importing; one that is still read as data once the graph is clean would be a
// layer of no entries in the file.
void refuse_empty_constants(const Graph& nodes) {
  for (const std::string& name : nodes.nodes()) {
    const Record record = nodes.node(name);
    const Shape shape = record.output_shape();
    if (record.op() != "constant" || std::find(shape.begin(), shape.end(), 0) == shape.end()) continue;
    const Names readers = nodes.successors(name);
    raise_value_error("Constant " + name + " holds no entries (shape " + importing::shape_text(shape) + ") and " +
                      (readers.empty() ? std::string("is a model output")
                                       : "node " + readers.front() + " (" + nodes.node(readers.front()).op() +
                                             ") reads it as data") +
                      ": a tensor without entries is not converted.");
  }
}

}  // namespace

// An output whose tensor another node carries (an operator that passes its
// input through) is named by that node; an output that nothing imported
// stops the import instead of being pruned away in silence.
void TFLiteImporter::check_outputs() {
  const Graph nodes = graph();
  for (size_t i = 0; i < output_names.size(); ++i) {
    const std::string name = output_names[i].cast<std::string>();
    if (nodes.has(name)) continue;
    const auto index = tensor_named(name);
    if (index && is_mapped(*index)) {
      output_names[i] = py::str(node_of(*index));
      continue;
    }
    raise_noted_value_error(
        "Model output " + name +
            " was not imported (its operator is not supported); request other outputs with subgraph_names",
        not_imported_.why(name));
  }
}

py::list TFLiteImporter::needed_inputs(const py::list& listed,
                                       const std::function<bool(const std::string&)>& needed) const {
  py::list kept;
  for (const auto& name : listed) {
    if (needed(name.cast<std::string>())) {
      kept.append(name);
    } else {
      say("WARNING: Model input %s is not needed by any output and was left out",
          shown_name(name.cast<std::string>()));
    }
  }
  return kept;
}

// Model inputs that no output needs were pruned; they leave the input list too.
void TFLiteImporter::drop_pruned_inputs() {
  const Graph nodes = graph();
  input_names = needed_inputs(input_names, [&nodes](const std::string& name) { return nodes.has(name); });
}

void TFLiteImporter::clean_graph() {
  modify_to_constants();
  clean_filters();
  fold_padding();
  expand_activations();
  prune_graph();
}

py::tuple TFLiteImporter::run(const py::object& self) {
  try {
    return run_steps(self);
  } catch (py::error_already_set& error) {
    shown_names_.say_in(error);
    throw;
  }
}

py::tuple TFLiteImporter::run_steps(const py::object& self) {
  generate_import_graph();
  importing::require_outputs(output_names, source_);
  refuse_cuts_in_open_batches();
  import_inputs();
  import_constants();
  import_operations(self);
  refuse_unread_cut_inputs();
  importing::require_acyclic(graph());
  lay_back_outputs();
  check_outputs();
  say("Imported model has %d nodes", graph().size());
  clean_graph();
  refuse_empty_constants(graph());
  refuse_subnormal_scales(graph());
  folding_budget_.spend_shared(graph());
  drop_pruned_inputs();
  say("Cleaned model has %d nodes", graph().size());
  return py::make_tuple(nxgraph, input_names, output_names);
}

}  // namespace zk::tflite_reader
