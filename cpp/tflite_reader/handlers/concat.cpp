// CONCATENATION: one "concat" node joining every input along one axis.
#include "core/errors.h"
#include "tflite_reader/handlers/shaping_steps.h"

namespace zk::tflite_reader {
namespace {

// Each input's name, node and shape are gathered in input order. A single axis and a single
// activation then serve the record, the output shape and the fold.
void import_concatenation(const Frame& frame) {
  const size_t count = frame.importer().inputs_length(frame.op());
  // With no inputs, shapes.front() below would read an empty vector, so the operator is refused
  // here.
  if (count == 0) raise_index_error("CONCATENATION has no inputs: there is nothing to join");
  Names values;
  std::vector<Record> value_nodes;
  std::vector<Shape> shapes;
  for (size_t i = 0; i < count; ++i) {
    const shaping::Operand input = shaping::operand(frame, i);
    values.push_back(input.name);
    value_nodes.push_back(input.node);
    shapes.push_back(input.shape);
  }
  const auto& options = frame.options<tflite::ConcatenationOptions>();
  const std::string activation = frame.activation(static_cast<int>(options.fused_activation_function()));
  // The axis is normalized against the first input's rank alone; joined_shape receives all shapes
  // with that axis.
  const int64_t axis = shaping::normalized_axis(options.axis(), shapes.front().size());

  py::dict record;
  record["op"] = "concat";
  record["values"] = values;
  record["axis"] = axis;
  record["activation"] = activation;
  record["datatype"] = frame.datatype();
  record["output_shape"] = shaping::joined_shape(shapes, axis, frame.name());
  // The values are passed again as the node's operands, in the same order as in the record.
  const Record node = frame.emit(record, values);
  shaping::fold_join(frame, node, value_nodes, axis, activation);
}

}  // namespace

void bind_concat_handlers(ImporterClass& cls, HandlerNames& names) {
  def_frame_handler(cls, names, "import_CONCATENATION", import_concatenation);
}

}  // namespace zk::tflite_reader
