// What layer writers (the built-in emitters and the exporter's own steps) call:
// the handler contract, layer-index lookups, the tensor and layer table writers.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/flatbuffer.h"
#include "core/handlers.h"
#include "core/place_notes.h"
#include "core/python.h"
#include "core/record.h"
#include "kfm_generated.h"

namespace zk {

using Op = zorvane::kfmx::Op;

// The exporter. Its options and plug-ins are plain Python attributes
// (py::dynamic_attr), so the C++ side reaches them through the Python object.
class ZorvaneExporter {};

// Where a failure writing or checking a node arose; a model input by the
// model's word for it.
inline Place node_place(const std::string& name, const std::string& op) {
  if (op == "external") return {"at model input " + name, {name}};
  return {"at node " + name + " (op \"" + op + "\")", {name}};
}

// The arguments every layer handler receives.
struct LayerCall {
  py::object exporter;
  FbBuilder builder;
  py::object graph;     // the caller's ExportGraph
  py::dict layers;      // node name -> layer index
  std::string name;     // the node's own name
  Record node;
  py::object alt_name;  // None, or the accepted alternative name of a model input/output
};

using LayerHandler = Offset (*)(const LayerCall& call);

// Binds `handler_name` as a method taking (builder, graph, layers, name, node,
// alt_name=None), or without alt_name, and registers it for dispatch by op.
void bind_layer_handler(py::class_<ZorvaneExporter>& cls, HandlerNames& names, const char* handler_name,
                        LayerHandler handler, bool takes_alt_name = true);

// Layer index of `name` in the layer index map; KeyError naming it when absent.
uint32_t layer_index(const py::dict& layers, const py::handle& name);
uint32_t layer_index(const py::dict& layers, const std::string& name);

// uint32 vector of the layer indices of `names`, in order.
Offset index_vector(const FbBuilder& builder, const py::dict& layers, const std::vector<py::object>& names);
// The layer indices of the nodes that the record's operand `keys` name, in key order.
Offset operand_inputs(const LayerCall& call, const std::vector<const char*>& keys);

// The layer's name string: the alternative name when it is non-empty text, else the own name.
Offset layer_name(const LayerCall& call);
// int32 vector of the shape of layer `what`; entries outside int32 raise ValueError naming it.
Offset shape_vector(const FbBuilder& builder, const Shape& shape, const std::string& what);

// Tensor table writer. `data` may be None, text, a number, a numpy array or a sequence.
Offset export_tensor(const FbBuilder& builder, const std::string& name, const std::optional<Shape>& shape,
                     const py::handle& data);
// Integer-list parameters travel in the tensor's shape, with no data.
Offset tensor_list(const FbBuilder& builder, const std::string& name, const Shape& values);
Offset tensor_text(const FbBuilder& builder, const std::string& name, const std::string& text);
Offset tensor_int(const FbBuilder& builder, const std::string& name, int64_t value);
Offset tensor_float(const FbBuilder& builder, const std::string& name, double value);

// The scale (float32) and zero-point (int32) vectors of a record that holds both
// quant_scale and zero_point; both 0 otherwise. Built before the layer table starts.
struct QuantVectors {
  Offset scale = 0;
  Offset zero = 0;
};
QuantVectors quant_vectors(const FbBuilder& builder, const Record& node);

// Layer table writer: adds block, datatype and quantization from the record.
// An `inputs` or `params` of 0 is not written.
Offset generate_layer(const FbBuilder& builder, const Record& node, Op op, Offset name, Offset shape,
                      Offset inputs = 0, Offset params = 0);
// The usual emitter body: layer name, output shape, then generate_layer.
Offset write_layer(const LayerCall& call, Op op, Offset inputs, Offset params);

// A Layer table written field by field, for layers that do not go through
// generate_layer (constants, copies, recurrent layers).
class LayerTable {
 public:
  explicit LayerTable(const FbBuilder& builder) : table_(builder) {}
  LayerTable& type(Op op);
  LayerTable& name(Offset name);
  LayerTable& shape(Offset shape);
  LayerTable& inputs(Offset inputs);
  LayerTable& params(Offset params);
  LayerTable& block(int64_t block);
  LayerTable& datatype(int datatype);
  LayerTable& scale(Offset scale);
  LayerTable& zero(Offset zero);
  LayerTable& axis(int64_t axis);
  LayerTable& panel_size(int64_t panel_size);
  Offset end() { return table_.end(); }

 private:
  FbTable table_;
};

// The Datatype value of an element type (dtype_flags); KeyError carrying the type.
int dtype_flag(const py::handle& element_type);
int dtype_flag_named(const std::string& numpy_name);

}  // namespace zk
