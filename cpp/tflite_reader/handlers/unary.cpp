// Element-wise operators of one operand. The first group leaves a known value
// to the model at run time; the second folds it.
#include <utility>

#include "core/array.h"
#include "importing/folding.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

using Compute = py::object (*)(const py::handle&);

// Operators whose known input is reported through report_known rather than computed here.
struct Reported {
  const char* handler;
  const char* op;
};

// Operators whose known input is folded: `compute` maps the input's real value to the node's
// value.
struct Folded {
  const char* handler;
  const char* op;
  Compute compute;
};

constexpr Reported reported[] = {{"import_RELU", "relu"}, {"import_RELU6", "relu6"}, {"import_NEG", "neg"},
                                 {"import_SIN", "sin"},   {"import_SQRT", "sqrt"},   {"import_COS", "cos"},
                                 {"import_ELU", "elu"}};

// Element-wise sigmoid built from numpy calls, 1 / (1 + exp(-v)); for v = 0 it gives 0.5.
py::object logistic(const py::handle& v) {
  return np_call("divide", 1, np_call("add", 1, np_call("exp", np_call("multiply", -1, v))));
}

const Folded folded[] = {
    {"import_FLOOR", "floor", [](const py::handle& v) { return np_call("floor", v); }},
    {"import_LOGISTIC", "sigmoid", &logistic},
    {"import_TANH", "tanh", [](const py::handle& v) { return np_call("tanh", v); }},
    {"import_EXP", "exp", [](const py::handle& v) { return np_call("exp", v); }},
    {"import_ABS", "abs", [](const py::handle& v) { return np_call("absolute", v); }},
};

// Adds the node of `op` reading input 0 as `x`; gives the input record and the node.
std::pair<Record, Record> add_unary(const Frame& frame, const char* op) {
  // The node keeps the input's output shape and reads it under the key "x", with one edge from it.
  const std::string x = frame.input_name(0);
  const Record input = frame.graph().node(x);
  py::dict record;
  record["op"] = op;
  record["x"] = x;
  record["datatype"] = frame.datatype();
  record["output_shape"] = input.output_shape();
  return {input, frame.emit(record, {x})};
}

}  // namespace

void bind_unary_handlers(ImporterClass& cls, HandlerNames& names) {
  for (const auto& member : reported) {
    // The lambda captures only the op string, so each handler lowers to its own op.
    def_frame_handler(cls, names, member.handler, [op = member.op](const Frame& frame) {
      frame.report_known(add_unary(frame, op).first);
    });
  }
  for (const auto& member : folded) {
    // The whole table entry is captured by value, so the handler keeps its op and compute
    // function.
    def_frame_handler(cls, names, member.handler, [member](const Frame& frame) {
      const auto [input, node] = add_unary(frame, member.op);
      // Folds only when the input holds a value, storing the result on the new node.
      if (is_known(input)) store_folded(frame.name(), node, member.compute(real_value(input)));
    });
  }
}

}  // namespace zk::tflite_reader
