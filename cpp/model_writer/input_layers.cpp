// Layers without graph operands: model inputs and external constants.
#include "core/array.h"
#include "model_writer/bindings.h"
#include "model_writer/element_types.h"

namespace zk {
namespace {

// A model input becomes an input layer whose output shape is written twice: as the layer's shape
// and as a "shape" tensor parameter.
Offset export_external(const LayerCall& call) {
  const Offset name = layer_name(call);
  const Shape output_shape = call.node.output_shape();
  const Offset shape = shape_vector(call.builder, output_shape, call.name);
  const Offset shape_param = tensor_list(call.builder, "shape", output_shape);
  const Offset params = call.builder.offset_vector({shape_param});
  return generate_layer(call.builder, call.node, Op::input, name, shape, 0, params);
}

// A constant layer named `name` holding a float32 copy of the array.
Offset export_external_constant(const FbBuilder& builder, const std::string& name, const py::object& array) {
  const Offset name_string = builder.string(name);
  // The array is copied first; the copy supplies both the layer's shape and its float32 data.
  py::object copy = array.attr("copy")();
  const Offset shape = shape_vector(builder, copy.attr("shape").cast<Shape>(), name);
  const Offset data = export_tensor(builder, "data", std::nullopt, float32_copy(copy, "Constant " + name));
  const Offset params = builder.offset_vector({data});
  // The table is built directly with LayerTable because there is no graph node to pass to
  // generate_layer.
  return LayerTable(builder).type(Op::constant).name(name_string).shape(shape).params(params).end();
}

}  // namespace

void bind_input_layers(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  bind_layer_handler(cls, names, "export_external", export_external);
  // This is bound as a method whose first argument, the exporter, is ignored; the raw builder is
  // wrapped in FbBuilder.
  cls.def(
      "export_external_constant",
      [](py::object, py::object builder, std::string name, py::object np_array) {
        return export_external_constant(FbBuilder(std::move(builder)), name, np_array);
      },
      py::arg("builder"), py::arg("name"), py::arg("np_array"));
}

}  // namespace zk
