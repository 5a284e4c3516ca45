// Construction, the node-by-node dispatch and what follows it.
#include "mmdnn_reader/importer.h"

#include <unordered_map>

#include "core/errors.h"
#include "core/placed_errors.h"
#include "core/files.h"
#include "importing/acyclic.h"
#include "importing/import_report.h"
#include "importing/model_outputs.h"
#include "importing/plugins.h"

namespace zk::mmdnn_reader {
namespace {

py::module_ own_module() { return import("zorvane_kfm.mmdnn_reader"); }

// Readers name the node they read, and the import graph holds one node a
// name: a later IR node of an earlier one's name would replace it unread.
void require_distinct_names(const py::handle& ir_graph) {
  std::unordered_map<std::string, std::string> op_of;
  for (const auto& ir_node : ir_graph.attr("node")) {
    const std::string name = py::str(ir_node.attr("name"));
    const std::string op = py::str(ir_node.attr("op"));
    // emplace leaves the first node's op in place, so the message names both ops in their order in
    // the graph.
    const auto [earlier, added] = op_of.emplace(name, op);
    if (!added) {
      raise_value_error("The IR graph has two nodes named " + name + " (" + earlier->second + ", then " + op +
                        "): each IR node needs a name of its own, by which its readers name it");
    }
  }
}

}  // namespace

void MMdnnImporter::load(const py::object& self, py::object graph_prefix, py::object default_shape_arg,
                         const py::object& user_ops_arg) {
  check_user_ops(user_ops_arg);
  user_ops = py::list();
  // After check_user_ops, None stands for no plug-ins.
  const py::object candidates = user_ops_arg.is_none() ? py::list() : user_ops_arg;
  for (const auto& candidate : candidates) {
    // A plug-in may decline by giving None and is then dropped; one with process_graph rewrites
    // graph_prefix before anything is loaded, and each plug-in sees what the ones before it
    // returned.
    py::object plugin = make_plugin(self, candidate, "MMdnnImporter");
    if (plugin.is_none()) continue;
    if (py::hasattr(plugin, "process_graph")) graph_prefix = plugin.attr("process_graph")(graph_prefix);
    user_ops.append(plugin);
  }
  const py::module_ module = own_module();
  weights = py::dict();
  if (is_path(graph_prefix)) {
    const std::string prefix = path_bytes(given_path(graph_prefix));
    source_ = prefix + ".pb";
    regular_file_or_nothing(prefix + ".pb", "Graph file");
    // The weight file may be absent: weights then stays the empty dict set above, and the budget
    // counts the graph file alone.
    const bool weighted = regular_file_or_nothing(prefix + ".npy", "Weight file");
    graph = module.attr("load_protobuf_from_file")(module.attr("graph_mmdnn").attr("GraphDef")(), path_text(prefix + ".pb"));
    // The budget exists before load_weights, which charges the arrays it makes to it.
    budget = importing::ImportBudget(file_size(prefix + ".pb") + (weighted ? file_size(prefix + ".npy") : 0));
    if (weighted) weights = load_weights(prefix + ".npy", budget);
  } else {
    // An IR graph lists its nodes; anything else would fail only once run.
    if (!py::hasattr(graph_prefix, "node")) {
      raise_type_error("graph_prefix must be the path of an MMdnn IR model without .pb (str, bytes or os.PathLike) "
                       "or an IR GraphDef, not " + type_name(graph_prefix));
    }
    source_ = "given as an IR graph";
    graph = graph_prefix;
  }
  default_shape = std::move(default_shape_arg);
  node_alias = py::dict();
  nxgraph = import("networkx").attr("DiGraph")();
  input_nodes = py::list();
  output_nodes = py::list();
  node_name_read = py::str("/read");
  log_path = module.attr("setup_logger")();
  passed_through = py::list();
}

// Dispatched through the Python attribute, so a create_nodes set on a subclass or on the instance
// is the one that runs.
py::tuple MMdnnImporter::run(const py::object& self) { return self.attr("create_nodes")(); }

py::tuple MMdnnImporter::create_nodes(const py::object& self) {
  // Checked before any handler runs, while no node has yet been added under a duplicate name.
  require_distinct_names(graph);
  const py::object unknown = self.attr("import_unknown");
  py::list unhandled;
  for (const auto& dnn_node : graph.attr("node")) {
    const std::string op = dnn_node.attr("op").cast<std::string>();
    // IR nodes with an empty op are skipped here and are never output candidates.
    if (op.empty()) continue;
    py::object handler = find_handler(self, user_ops, handler_names(), op);
    if (handler.is_none()) {
      handler = unknown;
      unhandled.append(op);
    }
    // A failure inside the handler is tagged with this IR node's name and op.
    placed([&] { handler(dnn_node); }, [&] { return ir_node_place(dnn_node); });
  }
  // Checked only once every node, including producers imported on demand, is in the graph.
  importing::require_acyclic(graph_view());
  // Model inputs stay even when nothing reads them: the input list names them.
  py::list isolated;
  // The isolates are collected first and removed afterwards, so the graph is not changed while
  // networkx iterates it.
  for (const auto& name : import("networkx").attr("isolates")(nxgraph)) {
    if (!input_nodes.contains(name)) isolated.append(name);
  }
  nxgraph.attr("remove_nodes_from")(isolated);
  // Outputs are found after the pruning, and get_output_nodes may fold identities and relabel
  // nodes, so the returned tuple carries the graph as it then stands.
  output_nodes = self.attr("get_output_nodes")();
  importing::require_outputs(output_nodes, source_);
  importing::require_output_nodes(graph_view(), output_nodes);
  report_import(self, unhandled);
  return py::make_tuple(nxgraph, input_nodes, output_nodes);
}

Place ir_node_place(const py::handle& ir_node) {
  const std::string name = py::str(ir_node.attr("name"));
  return {"at IR node " + name + " (" + py::str(ir_node.attr("op")).cast<std::string>() + ")", {name}};
}

py::object MMdnnImporter::own_handler(const py::object& self, const std::string& op) const {
  py::object handler = handler_names().find(self, op);
  // Unlike create_nodes, this lookup consults no plug-in.
  return handler.is_none() ? self.attr("import_unknown") : handler;
}

py::object MMdnnImporter::layer_weights(const std::string& layer) const {
  // Checked first so that the KeyError is placed and names the layer.
  if (!weights.contains(py::str(layer))) {
    raise_placed_key_error(py::str(layer), "the weight file holds no entry for layer " + layer);
  }
  return weights[py::str(layer)];
}

}  // namespace zk::mmdnn_reader
