// KFMImporter reads a KFM model file back into an import graph: one node per
// layer, dispatched by the layer's type code to the handler import_<op>.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/handlers.h"
#include "core/record.h"
#include "kfm_reader/model_file.h"

namespace kfm {

// The root of the model file as Python sees it: LayersLength() and Layers(i).
struct ModelView {
  ModelFilePtr file;
};

class KFMImporter {
 public:
  explicit KFMImporter(const py::object& filename);

  // Public attributes.
  py::dict op_dict;      // layer type code -> operation name
  py::dict layer_names;  // layer index -> layer name, filled by the layer loop
  py::object nx_graph;
  py::object model;      // ModelView over the verified file

  void create_nodes(const py::object& self);

  zk::Graph graph() const { return zk::Graph(nx_graph); }
  // The name recorded for layer `index`; KeyError carrying the index when none is.
  std::string recorded_name(int64_t index) const;

 private:
  ModelFilePtr file_;
};

// The handler names of the class: the layer loop dispatches only among these.
zk::HandlerNames& handler_names();

using ImporterClass = py::class_<KFMImporter>;
using zk::Names;

template <class Handler>
void bind_handler(ImporterClass& cls, const std::string& op, Handler handler) {
  const std::string name = handler_names().prefix() + op;
  handler_names().add(name);
  cls.def(name.c_str(), std::move(handler), py::arg("layer"));
}

// Handler steps shared by every family.
std::string operand(const KFMImporter& importer, const LayerView& layer, size_t position);
Names all_operands(const KFMImporter& importer, const LayerView& layer);
// Adds the node with `keys` (in their order), then an edge from each producer, in order.
zk::Record add_layer_node(const KFMImporter& importer, const std::string& name, const py::dict& keys,
                          const Names& producers);

// No parameters beyond the operands.
inline void no_parameters(py::dict&, const py::list&) {}

// The node of a layer whose operands are its inputs in order: `op`, each of
// `operand_keys` naming the input at its position, the keys that
// `parameters(keys, shape)` adds, then `output_shape`; one edge per operand.
template <class Parameters>
zk::Record add_operands_node(const KFMImporter& importer, const LayerView& layer, const char* op,
                             std::initializer_list<const char*> operand_keys, Parameters&& parameters) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  Names producers;
  py::dict keys;
  keys["op"] = op;
  for (const char* key : operand_keys) {
    producers.push_back(operand(importer, layer, producers.size()));
    keys[key] = producers.back();
  }
  parameters(keys, shape);
  keys["output_shape"] = shape;
  return add_layer_node(importer, name, keys, producers);
}

template <class Parameters>
zk::Record add_one_operand_node(const KFMImporter& importer, const LayerView& layer, const char* op,
                                const char* operand_key, Parameters&& parameters) {
  return add_operands_node(importer, layer, op, {operand_key}, std::forward<Parameters>(parameters));
}

// The node of a layer whose inputs are one list: `values` names every input in order.
template <class Parameters>
zk::Record add_listed_operands_node(const KFMImporter& importer, const LayerView& layer, const char* op,
                                    Parameters&& parameters) {
  const std::string name = layer.name();
  const py::list shape = layer.shape_list();
  const Names values = all_operands(importer, layer);
  py::dict keys;
  keys["op"] = op;
  keys["values"] = py::cast(values);
  parameters(keys, shape);
  keys["output_shape"] = shape;
  return add_layer_node(importer, name, keys, values);
}

// Each family binds its handlers to the class.
void bind_data_and_elementwise(ImporterClass& cls);
void bind_shaping(ImporterClass& cls);
void bind_compute(ImporterClass& cls);
void bind_reductions_and_skipped(ImporterClass& cls);

}  // namespace kfm
