// Element-wise layers: one-input and two-input operations, sums of any number
// of operands, and the activations that carry a scalar parameter.
#include <array>
#include <utility>

#include "model_writer/emitters/emitters.h"
#include "model_writer/emitters/frame.h"

namespace zk {
namespace {

// A layer that is its one or two operands and nothing more.
struct OperandLayer {
  // The text after "export_" in the bound method's name.
  const char* op;
  Op type;
  // Node keys naming the operands; second is nullptr for one-input layers.
  const char* first;
  const char* second;
};

// "sqr" has no layer type of its own: it becomes multiply with "x" as both operands, so the same
// layer index is written twice.
constexpr std::array<OperandLayer, 21> kOperandLayers = {{
    {"abs", Op::abs, "x", nullptr},
    {"cos", Op::cos, "x", nullptr},
    {"dequant", Op::dequant, "x", nullptr},
    {"elu", Op::elu, "x", nullptr},
    {"exp", Op::exp, "x", nullptr},
    {"log", Op::log, "x", nullptr},
    {"neg", Op::neg, "x", nullptr},
    {"quant", Op::quant, "x", nullptr},
    {"relu", Op::relu, "x", nullptr},
    {"relu6", Op::relu6, "x", nullptr},
    {"sigmoid", Op::sigmoid, "x", nullptr},
    {"sin", Op::sin, "x", nullptr},
    {"sqrt", Op::sqrt, "x", nullptr},
    {"tanh", Op::tanh, "x", nullptr},
    {"add", Op::add, "x", "y"},
    {"sub", Op::subtract, "x", "y"},
    {"mul", Op::multiply, "x", "y"},
    {"div", Op::divide, "x", "y"},
    {"pow", Op::pow, "x", "y"},
    {"prelu", Op::prelu, "x", "scales"},
    {"sqr", Op::multiply, "x", "x"},
}};

// The row index is a template argument, so each row gets its own plain function with no captured
// state, which can then be stored as a handler.
template <size_t I>
Offset operand_layer(const LayerCall& call) {
  const OperandLayer& layer = kOperandLayers[I];
  const Emitter emitter(call);
  std::vector<uint32_t> indices{emitter.layer_of(layer.first)};
  if (layer.second != nullptr) indices.push_back(emitter.layer_of(layer.second));
  return emitter.layer(layer.type, emitter.inputs(indices));
}

template <size_t... I>
void bind_operand_layers(py::class_<ZorvaneExporter>& cls, HandlerNames& names, std::index_sequence<I...>) {
  // The pack expands to one entry per table row, all bound in a single call.
  bind_emitters(cls, names, {EmitterEntry{kOperandLayers[I].op, &operand_layer<I>}...});
}

Offset add_n(const LayerCall& call) {
  const Emitter emitter(call);
  // The operand count follows the length of the "values" list, written in list order.
  return emitter.layer(Op::add_n, emitter.inputs(emitter.layers_of_list("values")));
}

Offset leaky_relu(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset params = emitter.params({emitter.data_param("alpha", emitter.node()["alpha"])});
  return emitter.layer(Op::leaky_relu, emitter.inputs(emitter.layers_of({"x"})), params);
}

Offset rsqrt(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset inputs = emitter.inputs(emitter.layers_of({"x"}));
  // A node without an epsilon is written with the float 0.0.
  const py::object epsilon = emitter.node().get_or<py::object>("epsilon", py::float_(0.0));
  const Offset params = emitter.params({emitter.data_param("epsilon", epsilon)});
  return emitter.layer(Op::rsqrt, inputs, params);
}

Offset swish(const LayerCall& call) {
  const Emitter emitter(call);
  const Offset hard = emitter.data_param("hard", emitter.node()["hard"]);
  const Offset beta = emitter.data_param("beta", emitter.node()["beta"]);
  // "hard" reaches the builder before "beta", but the params vector lists beta first.
  const Offset params = emitter.params({beta, hard});
  return emitter.layer(Op::swish, emitter.inputs(emitter.layers_of({"x"})), params);
}

}  // namespace

void bind_elementwise_emitters(py::class_<ZorvaneExporter>& cls, HandlerNames& names) {
  // The index sequence is taken from the table's size, so a new row is bound without any other
  // change.
  bind_operand_layers(cls, names, std::make_index_sequence<kOperandLayers.size()>());
  bind_emitters(cls, names, {{"add_n", add_n}, {"leaky_relu", leaky_relu}, {"rsqrt", rsqrt}, {"swish", swish}});
}

}  // namespace zk
