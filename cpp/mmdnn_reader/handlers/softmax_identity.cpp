// Softmax and log-softmax; identities pass their input through; no-ops add nothing.
#include <algorithm>

#include "mmdnn_reader/frame.h"

namespace zk::mmdnn_reader {
namespace {

using namespace pybind11::literals;

// Over the last axis: the channels of a channels-last tensor.
void add_softmax(const OpFrame& frame, const std::string& name) {
  const auto [x, producer] = frame.producer(0);
  const py::list shape = copy_list(producer["output_shape"]);
  const int64_t last = std::max<int64_t>(1, static_cast<int64_t>(py::len(shape)) - 1);
  frame.add(name, py::dict("op"_a = "softmax", "x"_a = x, "output_shape"_a = shape, "axes"_a = Shape{last}), {x});
}

void import_Softmax(const OpFrame& frame) { add_softmax(frame, frame.name()); }

// The logarithm carries the IR node's name, so that consumers and the model
// outputs read the log-softmax rather than the softmax before it.
void import_Log_softmax(const OpFrame& frame) {
  const std::string softmax = frame.name() + "_softmax";
  add_softmax(frame, softmax);
  const py::list shape = copy_list(frame.graph().node(softmax)["output_shape"]);
  frame.add(frame.name(), py::dict("op"_a = "log", "x"_a = softmax, "output_shape"_a = shape), {softmax});
}

void import_Identity(const OpFrame& frame) {
  const std::string name = frame.importer().without_read_suffix(frame.name());
  if (name == frame.input(0)) return;
  const auto [x, producer] = frame.producer(0);
  frame.add(name, py::dict("op"_a = "idn", "x"_a = x, "output_shape"_a = copy_list(producer["output_shape"])), {x});
}

void import_NoOp(const OpFrame&) {}

}  // namespace

void bind_softmax_identity_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_Softmax", &import_Softmax},
                      {"import_Log_softmax", &import_Log_softmax},
                      {"import_Identity", &import_Identity},
                      {"import_IdentityN", &import_Identity},
                      {"import_NoOp", &import_NoOp}});
}

}  // namespace zk::mmdnn_reader
