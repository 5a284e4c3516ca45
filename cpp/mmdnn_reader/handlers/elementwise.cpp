// Element-wise arithmetic and activations: one operand, two operands, or a
// list summed by add_n.
#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// An element-wise op keeps its operand's shape, so the output shape is copied from the producer
// instead of read from the node.
void import_unary(const OpFrame& frame, const std::string& op_name) {
  const auto [x, producer] = frame.producer(0);
  frame.add(frame.name(),
            py::dict("op"_a = op_name, "x"_a = x, "output_shape"_a = copy_list(producer["output_shape"])), {x});
}

void import_binary(const OpFrame& frame, const std::string& op_name) {
  // The records are read but not kept; only the input names are used.
  frame.input_record(0);
  const std::string x = frame.input_name(0);
  frame.input_record(1);
  const std::string y = frame.input_name(1);
  // Two operands may broadcast, so the node's own stated output shape is used.
  frame.add(frame.name(), py::dict("op"_a = op_name, "x"_a = x, "y"_a = y, "output_shape"_a = frame.output_shape()),
            {x, y});
}

// The slope travels as `alpha`, which the leaky-relu layer reads.
void import_Leaky_relu(const OpFrame& frame) {
  import_unary(frame, "leaky_relu");
  // The alpha key is set on the node that import_unary has just added, so it must come after that
  // call.
  frame.graph().node(frame.name()).set("alpha", frame.real("alpha"));
}

// The operands travel as `values`, the key the add_n layer reads.
void import_AddN(const OpFrame& frame) {
  py::list values;
  py::list shape;
  Names inputs;
  for (size_t i = 0; i < frame.input_count(); ++i) {
    // The output shape is copied from the first operand.
    if (i == 0) shape = copy_list(frame.input_record(0)["output_shape"]);
    inputs.push_back(frame.input_name(i));
    frame.require_operand(inputs.back());
    values.append(inputs.back());
  }
  frame.add(frame.name(), py::dict("op"_a = "add_n", "values"_a = values, "output_shape"_a = shape), inputs);
}

// Pairs a handler method name with the layer op it writes.
struct Operation {
  const char* handler;
  const char* op;
};

// The op written may differ from the IR name; for example, Square writes sqr.
constexpr Operation unary_operations[] = {
    {"import_Abs", "abs"},   {"import_Cos", "cos"},         {"import_Elu", "elu"},   {"import_Exp", "exp"},
    {"import_Log", "log"},   {"import_Neg", "neg"},         {"import_Relu", "relu"}, {"import_Rsqrt", "rsqrt"},
    {"import_Sin", "sin"},   {"import_Sigmoid", "sigmoid"}, {"import_Sqrt", "sqrt"}, {"import_Square", "sqr"},
    {"import_Tanh", "tanh"}};

// Several IR types share one op: Add, AddV2 and BiasAdd all write add.
constexpr Operation binary_operations[] = {{"import_Add", "add"}, {"import_AddV2", "add"}, {"import_BiasAdd", "add"},
                                           {"import_Div", "div"}, {"import_RealDiv", "div"}, {"import_Mul", "mul"},
                                           {"import_Pow", "pow"}, {"import_Sub", "sub"}};

// Registers a shared method that takes op_name at call time. It also registers one handler per
// table entry, with that entry's op fixed in the handler. Body is chosen at compile time.
template <void (*Body)(const OpFrame&, const std::string&)>
void bind_family(ImporterClass& cls, const char* shared_name, const Operation* begin, const Operation* end) {
  cls.def(shared_name, [](const py::object& self, const py::object& dnn_node, const std::string& op_name) {
    Body(OpFrame(self, dnn_node), op_name);
  }, py::arg("dnn_node"), py::arg("op_name"));
  for (const Operation* operation = begin; operation != end; ++operation) {
    // The captured op points to a string literal, so it outlives the binding.
    def_handler(cls, operation->handler, [op = operation->op](const py::object& self, const py::object& dnn_node) {
      Body(OpFrame(self, dnn_node), op);
    });
  }
}

}  // namespace

void bind_elementwise_handlers(ImporterClass& cls) {
  bind_family<&import_unary>(cls, "import_unary", std::begin(unary_operations), std::end(unary_operations));
  bind_family<&import_binary>(cls, "import_binary", std::begin(binary_operations), std::end(binary_operations));
  bind_handlers(cls, {{"import_Leaky_relu", &import_Leaky_relu}, {"import_AddN", &import_AddN}});
}

}  // namespace zk::mmdnn_reader
