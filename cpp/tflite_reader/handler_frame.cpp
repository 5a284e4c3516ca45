/*
 * Implements the Frame helpers that operator handlers call, each resolving tensors through the
 * importer given at construction and adding nodes to the importer's graph. A Frame is fixed to one
 * output tensor, whose node name is what emit adds and what refusals quote through layer().
 * Optional inputs come back empty or null when the model leaves them out, while known_input and
 * laid_back_input refuse instead. add_zero_bias builds a constant node of zeros for a bias the
 * model omits.
 */
#include "tflite_reader/handler_frame.h"

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "importing/window.h"
#include "tflite_reader/space_readers.h"

namespace zk::tflite_reader {

// name_ is computed from output_, which works because output_ is declared before name_ in the
// class and so is initialised first; reordering those members would read an unset index.
Frame::Frame(const TFLiteImporter& importer, const Operator& op, size_t output_position)
    : importer_(importer), op_(op), output_(importer.output_index(op, output_position)), name_(importer.tensor_name(output_)) {}

std::optional<std::string> Frame::optional_input_name(size_t position) const {
  const auto index = importer_.optional_input_index(op_, position);
  if (!index) return std::nullopt;
  return importer_.operand_node(op_, *index);
}

const SpaceBlock* Frame::held_input(size_t position) const {
  const auto index = importer_.optional_input_index(op_, position);
  return index ? importer_.held_in_space(*index) : nullptr;
}

std::string Frame::laid_back_input(size_t position, const std::string& what) const {
  // This uses input_index, not optional_input_index, so the input at `position` must be present in
  // the operator.
  const auto batches = importer_.laid_back(importer_.input_index(op_, position));
  if (!batches) refuse_in_space(layer(), what);
  return *batches;
}

Record Frame::emit(const py::dict& record, const Names& operands, bool quantized) const {
  const Graph nodes = graph();
  const Record node = nodes.add_node(name_, record);
  for (const auto& operand : operands) nodes.add_edge(operand, name_);
  // The tensor_map entry is written only after the node exists, so a later operator reading this
  // output tensor finds name_ as its operand node.
  importer_.map_tensor(output_, name_);
  if (quantized) importer_.copy_quantization(node, output_);
  return node;
}

Shape Frame::shape_of_rank(const std::string& operand, size_t rank, const char* role) const {
  return zk::shape_of_rank(graph().node(operand), rank, role,
                           layer() + " reads it from " + operand);
}

Record Frame::known_input(size_t position, const char* role) const {
  const Record found = input(position);
  if (!importing::is_known(found)) {
    const std::string source = importer_.shown_name(input_name(position));
    raise_placed_key_error(py::str("np_tensor"), layer() + " reads its " + role + " from " + source +
                                                     ", which is computed at run time; converting it needs a known value");
  }
  return found;
}

void Frame::report_known(const Record& input) const {
  if (input.has("np_tensor")) importer_.say_not_implemented(op_);
}

std::string add_zero_bias(const Frame& frame, const std::string& name, int64_t channels) {
  const py::object type = frame.datatype();
  // The channel count comes from a shape the file states, not from stored data.
  if (!frame.importer().folding_budget().can_fold({channels})) {
    raise_value_error("Zero bias " + name + " of " + std::to_string(channels) + " channels is too large to compute.");
  }
  py::dict record;
  record["op"] = "constant";
  record["datatype"] = type;
  record["output_shape"] = Shape{channels};
  record["np_tensor"] = np_call("zeros", Shape{channels}, type);
  const Record bias = frame.graph().add_node(name, record);
  const std::string type_name = dtype_name(type);
  // Only int8, int32 and uint8 biases get scale 1.0, zero point 0 cast to the bias type, and axis
  // 0; float biases carry no quantization.
  if (type_name == "int8" || type_name == "int32" || type_name == "uint8") {
    bias.set("quant_scale", as_array(py::make_tuple(1.0), "float32"));
    bias.set("zero_point", as_array(py::make_tuple(0)).attr("astype")(type));
    bias.set("quant_axis", 0);
  }
  return name;
}

}  // namespace zk::tflite_reader
