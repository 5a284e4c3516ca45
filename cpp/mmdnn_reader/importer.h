// The MMdnn importer: the IR graph and weights it reads, the import graph it
// builds, and the helpers every operation handler uses.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/place_notes.h"
#include "core/python.h"
#include "core/record.h"
#include "importing/import_budget.h"

namespace zk::mmdnn_reader {

class MMdnnImporter {
 public:
  MMdnnImporter() = default;
  // Makes the plug-ins, loads the IR graph and its weights.
  void load(const py::object& self, py::object graph_prefix, py::object default_shape, const py::object& user_ops);

  // Python attributes (bound read/write, so Python and C++ share them).
  py::list user_ops;
  py::object graph, weights, default_shape, node_alias, nxgraph;
  py::list input_nodes, output_nodes;
  py::str node_name_read;
  py::object log_path;
  // Operations of the last run that no handler took (passed through as reshapes).
  py::list passed_through;
  // What the import makes beyond the model files' own data; handlers charge
  // it through the const importer they see.
  mutable importing::ImportBudget budget;
  // Constants a layer read for their values and then removed: the layer's
  // operation and IR node name, by the constant's name.
  mutable std::map<std::string, std::string> taken_values;

  py::tuple run(const py::object& self);
  py::tuple create_nodes(const py::object& self);
  py::list get_output_nodes();

  // Names and lookups.
  std::string without_read_suffix(std::string name) const;
  std::string gen_name(const std::string& name) const;
  static std::string get_dnn_node_input(const py::handle& dnn_node, size_t idx);
  Record get_node_by_name(const std::string& node_name) const;
  Record get_node_from_graph(const py::object& self, const py::handle& dnn_node, size_t idx) const;

  // Tensors and weights.
  static py::tuple get_numpy_from_tf_tensor(const py::handle& tf_tensor);
  static Shape tensor_shape_to_list(const py::handle& shapes);
  static Shape get_output_shape(const py::handle& dnn_node, size_t shape_idx);
  void add_weight(const std::string& weight_name, const py::object& weight_tensor, const std::string& op_node) const;
  py::tuple get_pad_input(const Record& pad_node) const;

  Graph graph_view() const { return Graph(nxgraph); }
  // The importer's own handler for an IR operation, else import_unknown.
  py::object own_handler(const py::object& self, const std::string& op) const;
  // The weight dictionary's entry for a layer (KeyError naming it).
  py::object layer_weights(const std::string& layer) const;
  bool has_weights() const { return truthy(weights); }

 private:
  friend class OnDemandImport;
  // The IR graph file's path, or what stands for it when the graph came as a message.
  std::string source_;
  // IR nodes whose producers are being imported on demand, to refuse a cycle.
  mutable std::vector<std::string> importing_;
};

using ImporterClass = py::class_<MMdnnImporter>;

// A new list holding the items of `items`.
inline py::list copy_list(const py::handle& items) {
  auto copy = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
  if (!copy) throw py::error_already_set();
  return copy;
}

// Where a failure importing an IR node arose: its name and operation.
Place ir_node_place(const py::handle& ir_node);

// The registered handler names ("import_" + IR operation).
HandlerNames& handler_names();

// Binds one handler taking the IR node; the callable gets (self, dnn_node).
template <class Handler>
void def_handler(ImporterClass& cls, const char* name, Handler&& handler) {
  cls.def(name, std::forward<Handler>(handler), py::arg("dnn_node"));
  handler_names().add(name);
}

// The value of a record known at import time: its get_value_ method.
py::object value_of(const py::object& self, const py::dict& record);

// The weight file as a dictionary: arrays and plain containers only, the
// arrays charged to `budget`.
py::dict load_weights(const std::string& path, importing::ImportBudget& budget);

// Each handler family binds its handlers to the class.
void bind_handler_families(ImporterClass& cls);

}  // namespace zk::mmdnn_reader
