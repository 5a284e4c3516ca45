// BatchNormalization and Clip: their scalar parameters become one-element
// constant nodes that the layer reads like any other operand.
#include <limits>
#include <string>

#include "core/say.h"
#include "onnx_reader/handlers/layer_steps.h"

namespace zk::onnx_reader {
namespace {

py::dict same_shape_record(const char* op, const Operand& input) {
  py::dict record;
  record["op"] = op;
  record["input"] = input.name;
  return record;
}

void finish_record(py::dict& record, const Operand& input, const py::object& format) {
  record["datatype"] = input.node["datatype"];
  record["format"] = format;
  record["output_shape"] = input.shape;
}

// A transpose of `input` by `axes`, named `name`.
Operand add_transpose(const NodeFrame& frame, const std::string& name, const Operand& input, const Shape& axes) {
  Shape out;
  for (const int64_t axis : axes) out.push_back(input.shape[static_cast<size_t>(axis)]);
  py::dict record;
  record["op"] = "transpose";
  record["input"] = input.name;
  record["axes"] = axes;
  record["datatype"] = input.node["datatype"];
  record["format"] = "none";
  record["output_shape"] = out;
  return Operand{name, add_layer(frame, name, record, {input.name}), out};
}

// The batch-normalization layer reads its per-channel values along the last
// axis of other than 4-D data (which it turns channels-last): 3-D data, whose
// channels are axis 1, is normalised between transposes that move them last.
void import_batch_normalization(const NodeFrame& frame) {
  // Training mode normalizes by each batch's own statistics and updates the running ones.
  if (frame.int_attribute("training_mode", 0) != 0) {
    raise_node_error(frame, "BatchNormalization with training_mode=1 normalizes by the statistics of each batch, "
                            "which the file does not compute; export the model for inference");
  }
  const Operand given = frame.operand(0);
  const size_t rank = given.shape.size();
  const bool moved = rank == 3;
  const Operand input = moved ? add_transpose(frame, frame.name() + "_zq_channels_last", given, {0, 2, 1}) : given;
  const std::string name = moved ? frame.name() + "_zq_normalized" : frame.name();
  Names operands{input.name};
  for (size_t position = 1; position <= 4; ++position) operands.push_back(frame.input(position));
  const std::string epsilon = frame.name() + "_bn_epsilon_zq";
  add_layer(frame, epsilon, scalar_constant(frame.float_attribute("epsilon", 1e-05), float32()), {});
  py::dict record = same_shape_record("batch_normalization", input);
  record["scale"] = operands[1];
  record["offset"] = operands[2];
  record["mean"] = operands[3];
  record["variance"] = operands[4];
  record["epsilon"] = epsilon;
  // Its per-channel values are read along axis 1: images are channels-first.
  finish_record(record, input, rank == 4 ? py::str("nchw") : input.node["format"]);
  operands.push_back(epsilon);
  const Record normalized = add_layer(frame, name, record, operands);
  if (moved) add_transpose(frame, frame.name(), Operand{name, normalized, input.shape}, {0, 2, 1});
}

// A bound given as an attribute (one input), or as an input; a bound the node
// leaves out is infinite. Either way it becomes a one-element constant
// "<node>_zq_min" or "<node>_zq_max" unless the node names its producer.
std::string clip_bound(const NodeFrame& frame, const char* key, size_t position, double unbounded) {
  const bool attribute_form = frame.input_count() == 1;
  if (!attribute_form) {
    if (const auto given = frame.optional_input(position)) {
      frame.refuse_cut_value(frame.operand(position), std::string(key) + " bound");
      return *given;
    }
  }
  const auto value = frame.float_attribute(key);
  if (attribute_form && !value) {
    say(std::string("WARNING: attribute ") + key + " not detected. Using default values of " +
        (unbounded < 0 ? "negative" : "positive") + " infinity.");
  }
  const std::string name = frame.name() + "_zq_" + key;
  add_layer(frame, name, scalar_constant(attribute_form ? value.value_or(unbounded) : unbounded, float32()), {});
  return name;
}

void import_clip(const NodeFrame& frame) {
  const Operand input = frame.operand(0);
  const std::string low = clip_bound(frame, "min", 1, -std::numeric_limits<double>::infinity());
  const std::string high = clip_bound(frame, "max", 2, std::numeric_limits<double>::infinity());
  py::dict record = same_shape_record("clip", input);
  record["min"] = low;
  record["max"] = high;
  finish_record(record, input, input.node["format"]);
  add_layer_shaped_like(frame, frame.name(), record, {input.name, low, high}, input);
}

}  // namespace

void bind_normalization_handlers(ImporterClass& cls, HandlerNames& names) {
  bind_handlers(cls, names, {{"BatchNormalization", &requiring<5, import_batch_normalization>}, {"Clip", &requiring<1, import_clip>}});
}

}  // namespace zk::onnx_reader
