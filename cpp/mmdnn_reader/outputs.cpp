// The model outputs: IR nodes that nothing consumes and that have a node in the
// import graph; identities standing at an output fold into their input.
#include <algorithm>

#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

constexpr const char* kDetectionNode = "TFLite_Detection_PostProcess";
constexpr const char* kDetectionBoxes = "ssd_post_process_corner_concat";

bool remove_first(Names& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return false;
  names.erase(found);
  return true;
}

std::string replace_slashes(std::string name) {
  std::replace(name.begin(), name.end(), '/', '_');
  return name;
}

// An identity at an output folds into its input, which takes its name; an input
// that something else reads, or that is a model input or output itself, keeps
// its name, and the identity becomes a reshape to the same shape.
void fold_identity(const Graph& import_graph, const py::list& inputs, const std::string& name, const Record& identity,
                   const Names& outputs) {
  const std::string passed = identity.text("x");
  const bool shared = import_graph.out_degree(passed) > 1 || inputs.contains(py::str(passed)) ||
                      std::find(outputs.begin(), outputs.end(), passed) != outputs.end();
  if (shared) {
    const py::list shape = copy_list(identity["output_shape"]);
    identity.dict().attr("clear")();
    identity.dict().attr("update")(
        py::dict("op"_a = "reshape", "input"_a = passed, "shape"_a = shape, "output_shape"_a = copy_list(shape)));
    return;
  }
  import_graph.remove_node(name);
  import_graph.relabel(passed, name);
}

}  // namespace

py::list MMdnnImporter::get_output_nodes() {
  Names candidates;
  std::vector<py::object> ir_nodes;
  for (const auto& dnn_node : graph.attr("node")) {
    if (dnn_node.attr("op").cast<std::string>().empty()) continue;
    candidates.push_back(dnn_node.attr("name").cast<std::string>());
    ir_nodes.push_back(py::reinterpret_borrow<py::object>(dnn_node));
  }
  for (const auto& dnn_node : ir_nodes) {
    for (const auto& input : dnn_node.attr("input")) {
      const std::string written = input.cast<std::string>();
      if (!remove_first(candidates, gen_name(written))) remove_first(candidates, written);
    }
  }
  const Graph import_graph = graph_view();
  Names outputs;
  for (const std::string& name : candidates) {
    if (name == kDetectionNode) {
      const auto detection = std::find_if(ir_nodes.begin(), ir_nodes.end(), [](const py::object& node) {
        return node.attr("name").cast<std::string>() == kDetectionNode;
      });
      // The scores input, normalised so that it names a node of the graph.
      outputs = {gen_name(get_dnn_node_input(*detection, 1)), kDetectionBoxes};
      break;
    }
    // A model input that nothing reads stays in the graph but is no output.
    if (!import_graph.has(name)) continue;
    const bool unread_input = input_nodes.contains(py::str(name)) && import_graph.out_degree(name) == 0;
    if (!unread_input) outputs.push_back(name);
  }
  py::list result;
  for (const std::string& name : outputs) {
    const Record record = import_graph.has(name) ? import_graph.node(name) : Record();
    if (record.has("op") && record.op() == "idn") fold_identity(import_graph, input_nodes, name, record, outputs);
    // The node takes the reported name too, so that the writer finds its outputs.
    const std::string reported = replace_slashes(name);
    if (reported != name && !import_graph.has(reported)) import_graph.relabel(name, reported);
    result.append(import_graph.has(reported) ? reported : name);
  }
  return result;
}

}  // namespace zk::mmdnn_reader
