// Layer tables: the shared last step of the layer writers, and the helpers the
// emitters build their operands and names with.
#include <limits>

#include "core/array.h"
#include "core/errors.h"
#include "model_writer/bindings.h"

namespace zk {
namespace {

// Narrows a layer field to int32 and raises a value error naming the field for any number outside
// int32's range, so the casts below never wrap: a block of 2147483648 is refused, while
// -2147483648 passes.
int32_t int32_field(int64_t number, const char* field) {
  if (number < std::numeric_limits<int32_t>::min() || number > std::numeric_limits<int32_t>::max()) {
    raise_value_error(does_not_fit(std::string("Layer ") + field, number, "int32"));
  }
  return static_cast<int32_t>(number);
}

}  // namespace

// Adds the handler's name to names, then defines a Python method of that name on the exporter
// class. Each call packs its arguments into a LayerCall for the handler. With takes_alt_name, the
// method takes an optional alt_name keyword defaulting to None; without it, the method takes five
// arguments and passes None itself.
void bind_layer_handler(py::class_<ZorvaneExporter>& cls, HandlerNames& names, const char* handler_name,
                        LayerHandler handler, bool takes_alt_name) {
  names.add(handler_name);
  // Writers that read no operands may be called without a layer index map.
  auto call = [handler](py::object self, py::object builder, py::object graph, py::object layers, std::string name,
                        py::dict node, py::object alt_name) {
    // With an empty dict in place of None, an operand lookup fails in layer_index as a missing
    // name rather than on a None object.
    py::dict layer_map = layers.is_none() ? py::dict() : py::dict(std::move(layers));
    return handler(LayerCall{std::move(self), FbBuilder(std::move(builder)), std::move(graph), std::move(layer_map),
                             std::move(name), Record(std::move(node)), std::move(alt_name)});
  };
  if (takes_alt_name) {
    cls.def(handler_name, call, py::arg("builder"), py::arg("graph"), py::arg("layers"), py::arg("name"),
            py::arg("node"), py::arg("alt_name") = py::none());
  } else {
    cls.def(
        handler_name,
        [call](py::object self, py::object builder, py::object graph, py::object layers, std::string name,
               py::dict node) {
          return call(std::move(self), std::move(builder), std::move(graph), std::move(layers), std::move(name),
                      std::move(node), py::none());
        },
        py::arg("builder"), py::arg("graph"), py::arg("layers"), py::arg("name"), py::arg("node"));
  }
}

uint32_t layer_index(const py::dict& layers, const py::handle& name) {
  // The call returns null both for a missing key and when the lookup itself raised, for example on
  // an unhashable name. PyErr_Occurred tells them apart: a raised error propagates unchanged, and
  // a missing key becomes a KeyError naming the layer.
  PyObject* index = PyDict_GetItemWithError(layers.ptr(), name.ptr());
  if (index == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    raise_key_error(name);
  }
  // The dict's reference is borrowed, so it is taken as a new reference before the cast, which
  // throws if the stored value does not convert to uint32.
  return py::reinterpret_borrow<py::object>(index).cast<uint32_t>();
}

uint32_t layer_index(const py::dict& layers, const std::string& name) { return layer_index(layers, py::str(name)); }

// Indices keep the order of names, and the first unknown name raises before any vector is added to
// the builder.
Offset index_vector(const FbBuilder& builder, const py::dict& layers, const std::vector<py::object>& names) {
  std::vector<uint32_t> indices;
  indices.reserve(names.size());
  for (const auto& name : names) indices.push_back(layer_index(layers, name));
  return builder.uint32_vector(indices);
}

// Each key picks the node's operand name, in key order: keys {"x", "y"} give [index of node["x"],
// index of node["y"]].
Offset operand_inputs(const LayerCall& call, const std::vector<const char*>& keys) {
  std::vector<py::object> names;
  names.reserve(keys.size());
  for (const char* key : keys) names.push_back(call.node[key]);
  return index_vector(call.builder, call.layers, names);
}

Offset layer_name(const LayerCall& call) {
  // alt_name replaces the layer's name only when it is not None and Python-truthy; otherwise
  // call.name is written.
  if (!call.alt_name.is_none() && py::bool_(call.alt_name)) return call.builder.string(call.alt_name);
  return call.builder.string(call.name);
}

Offset shape_vector(const FbBuilder& builder, const Shape& shape, const std::string& what) {
  return builder.int32_vector(shape, "The shape of layer " + what);
}

QuantVectors quant_vectors(const FbBuilder& builder, const Record& node) {
  // A node lacking either key gets the default vectors, so generate_layer writes no scale and no
  // zero point.
  if (!node.has("quant_scale") || !node.has("zero_point")) return {};
  // numpy would drop an imaginary part with a warning of its own, a second line beside the refusal.
  for (const char* key : {"quant_scale", "zero_point"}) {
    const py::array values = as_array(node[key]);
    // Complex arrays are refused here, before the forcecast conversions below would reach them.
    if (values.dtype().kind() == 'c') {
      raise_value_error(std::string("its ") + key + " is " + dtype_name(values) + ", which a KFM file cannot hold");
    }
  }
  // numpy's own conversions (as asarray and astype make them), read in place.
  using Floats = py::array_t<float, py::array::c_style | py::array::forcecast>;
  using Integers = py::array_t<int64_t, py::array::c_style | py::array::forcecast>;
  const Floats scales(node["quant_scale"]);
  const Integers zeros(node["zero_point"]);
  // The zero points are copied out as int64 values, the Shape form int32_vector takes, labelled
  // zero_point.
  const Shape zero_values(zeros.data(), zeros.data() + zeros.size());
  QuantVectors vectors;
  // forcecast and c_style leave a contiguous float32 buffer, handed over as scales.size() elements
  // of sizeof(float) bytes each.
  vectors.scale = builder.raw_vector(scales.data(), sizeof(float), static_cast<size_t>(scales.size()), sizeof(float));
  vectors.zero = builder.int32_vector(zero_values, "zero_point");
  return vectors;
}

Offset generate_layer(const FbBuilder& builder, const Record& node, Op op, Offset name, Offset shape, Offset inputs,
                      Offset params) {
  // The quantization vectors are built before LayerTable opens, since a FlatBuffers builder does
  // not nest vector creation inside a table under construction.
  const QuantVectors quant = quant_vectors(builder, node);
  LayerTable layer(builder);
  layer.type(op).name(name).shape(shape);
  // An offset of 0 means no inputs or params, and the field is left out of the table.
  if (inputs != 0) layer.inputs(inputs);
  if (params != 0) layer.params(params);
  // block and quant_axis pass through int32_field, so values beyond int32 raise a value error
  // rather than being truncated.
  if (node.has("block")) layer.block(node.get<int64_t>("block"));
  if (node.has("datatype")) layer.datatype(dtype_flag(node["datatype"]));
  // quant_vectors fills both offsets or neither, so zero is written whenever scale is.
  if (quant.scale != 0) layer.scale(quant.scale).zero(quant.zero);
  if (node.has("quant_axis")) layer.axis(node.get<int64_t>("quant_axis"));
  return layer.end();
}

// The shape comes from the node's output shape, and call.name labels any error about it even when
// alt_name is the name written.
Offset write_layer(const LayerCall& call, Op op, Offset inputs, Offset params) {
  const Offset name = layer_name(call);
  const Offset shape = shape_vector(call.builder, call.node.output_shape(), call.name);
  return generate_layer(call.builder, call.node, op, name, shape, inputs, params);
}

using Layer = zorvane::kfmx::Layer;

LayerTable& LayerTable::type(Op op) {
  // Op::none is given as the field's default value.
  table_.uint8(Layer::VT_TYPE, static_cast<uint8_t>(op), static_cast<uint8_t>(Op::none));
  return *this;
}
LayerTable& LayerTable::name(Offset name) {
  table_.offset(Layer::VT_NAME, name);
  return *this;
}
LayerTable& LayerTable::shape(Offset shape) {
  table_.offset(Layer::VT_SHAPE, shape);
  return *this;
}
LayerTable& LayerTable::inputs(Offset inputs) {
  table_.offset(Layer::VT_INPUTS, inputs);
  return *this;
}
LayerTable& LayerTable::params(Offset params) {
  table_.offset(Layer::VT_PARAMS, params);
  return *this;
}
LayerTable& LayerTable::block(int64_t block) {
  table_.int32(Layer::VT_BLOCK, int32_field(block, "block"));
  return *this;
}
LayerTable& LayerTable::datatype(int datatype) {
  table_.int8(Layer::VT_DATATYPE, static_cast<int8_t>(datatype));
  return *this;
}
LayerTable& LayerTable::scale(Offset scale) {
  table_.offset(Layer::VT_SCALE, scale);
  return *this;
}
LayerTable& LayerTable::zero(Offset zero) {
  table_.offset(Layer::VT_ZERO, zero);
  return *this;
}
LayerTable& LayerTable::axis(int64_t axis) {
  table_.int32(Layer::VT_AXIS, int32_field(axis, "axis"));
  return *this;
}
LayerTable& LayerTable::panel_size(int64_t panel_size) {
  table_.int32(Layer::VT_PANEL_SIZE, int32_field(panel_size, "panel_size"));
  return *this;
}

}  // namespace zk

namespace zk {

void bind_layer_writer(py::class_<ZorvaneExporter>& cls) {
  cls.def(
      "generate_layer",
      [](py::object, py::object builder, py::dict node, int op, Offset name, Offset shape, std::optional<Offset> inputs,
         std::optional<Offset> params) {
        // The range check matches the uint8 written by LayerTable::type; without it, an op of 256
        // would be stored as 0.
        if (op < 0 || op > 255) raise_value_error("Layer type " + std::to_string(op) + " is not an Op value");
        return generate_layer(FbBuilder(std::move(builder)), Record(std::move(node)), static_cast<Op>(op), name, shape,
                              inputs.value_or(0), params.value_or(0));
      },
      py::arg("builder"), py::arg("node"), py::arg("op"), py::arg("name"), py::arg("shape"),
      py::arg("inputs") = py::none(), py::arg("params") = py::none());
}

}  // namespace zk
