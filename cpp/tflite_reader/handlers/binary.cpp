// Element-wise arithmetic of two broadcasting operands with a fused activation,
// folded when both operands are known.
#include "core/array.h"
#include "importing/folding.h"
#include "tflite_reader/geometry_checks.h"
#include "tflite_reader/handler_frame.h"

namespace zk::tflite_reader {
namespace {

// Every operator in this file emits its node first and then folds that node only when both
// operands are known. The Options table type is needed only to read the fused activation.
template <class Options>
void import_binary(const Frame& frame, const char* op, const char* numpy_function) {
  const std::string x = frame.input_name(0);
  const std::string y = frame.input_name(1);
  const Record left = frame.graph().node(x);
  const Record right = frame.graph().node(y);
  const py::object datatype = frame.datatype();
  const Shape shape = broadcast_operands(frame, x, y);
  const std::string activation =
      frame.activation(static_cast<int>(frame.options<Options>().fused_activation_function()));

  py::dict record;
  record["op"] = op;
  record["x"] = x;
  record["y"] = y;
  record["activation"] = activation;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  // The node is emitted before the fold checks, so the graph keeps it even when a fold is skipped
  // or refused; store_folded then fills in that same node.
  const Record node = frame.emit(record, {x, y});
  // If either operand is unknown, the node stays as emitted and runs on its inputs.
  if (!is_known(left) || !is_known(right)) return;
  const py::object a = real_value(left);
  const py::object b = real_value(right);
  // Two small operands can broadcast to a very large result.
  const Shape result = np_call("broadcast_shapes", array_shape(a), array_shape(b)).cast<Shape>();
  // When the budget refuses, the node stays unfolded and the operator is reported as not
  // implemented. For example, shapes (4096, 1) and (1, 4096) broadcast to 16,777,216 elements.
  if (!frame.importer().folding_budget().can_fold(result)) {
    frame.importer().say_not_implemented(frame.op());
    return;
  }
  store_folded(frame.name(), node, np_call(numpy_function, a, b), activation);
}

}  // namespace

// Each binding pairs the record's op name with the numpy function that folds it. For example, SUB
// emits "sub" and folds with "subtract".
void bind_binary_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_ADD",
                    [](const Frame& frame) { import_binary<tflite::AddOptions>(frame, "add", "add"); });
  def_frame_handler(cls, names, "import_MUL",
                    [](const Frame& frame) { import_binary<tflite::MulOptions>(frame, "mul", "multiply"); });
  def_frame_handler(cls, names, "import_SUB",
                    [](const Frame& frame) { import_binary<tflite::SubOptions>(frame, "sub", "subtract"); });
  def_frame_handler(cls, names, "import_DIV",
                    [](const Frame& frame) { import_binary<tflite::DivOptions>(frame, "div", "divide"); });
}

}  // namespace zk::tflite_reader
