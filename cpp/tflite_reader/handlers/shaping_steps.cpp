/*
 * Provides the shared helpers that the shaping handlers call. They look up an operand and tell a
 * scalar stored without dimensions from the [1] the graph holds. They also build bare slice,
 * reshape and transpose records that callers emit or add themselves. add_inner_node adds a node
 * that is not an op output and gives it the op output's quantization. fold_join turns a concat
 * whose inputs are all known into a stored value, reshaping each input to its joined form when
 * shapes are given.
 */
#include "tflite_reader/handlers/shaping_steps.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "importing/folding.h"

namespace zk::tflite_reader::shaping {

using namespace pybind11::literals;

Operand operand(const Frame& frame, size_t position) {
  return operand_of(frame.graph().object(), frame.input_name(position));
}

// This reads the shape stored in the model file for that input tensor, not the graph node's shape;
// an empty stored shape marks a scalar.
bool stored_scalar(const Frame& frame, size_t position) {
  const TFLiteImporter& importer = frame.importer();
  return importer.tensor_shape(importer.input_index(frame.op(), position)).empty();
}

// A stored scalar that the graph holds as [1] is given back as []. Every other case, such as a
// stored [] whose node has shape [3], keeps the node's shape.
Shape model_shape(const Frame& frame, size_t position, const Operand& input) {
  return stored_scalar(frame, position) && input.shape == Shape{1} ? Shape{} : input.shape;
}

py::dict slice_record(const std::string& input, const Shape& begin, const Shape& end, const Shape* strides,
                      const py::object& datatype, const Shape& output_shape) {
  py::dict record;
  record["op"] = "slice";
  record["input"] = input;
  record["axes"] = all_axes(begin.size());
  record["begin"] = begin;
  record["end"] = end;
  // When strides is null, the key is left out of the record rather than written empty.
  if (strides != nullptr) record["strides"] = *strides;
  record["datatype"] = datatype;
  record["output_shape"] = output_shape;
  return record;
}

py::dict reshape_record(const std::string& input, const py::object& datatype, bool layout_free,
                        const Shape& output_shape) {
  py::dict record;
  record["op"] = "reshape";
  record["input"] = input;
  record["datatype"] = datatype;
  // Without layout_free the format key is absent, not set to some other value.
  if (layout_free) record["format"] = "none";
  record["output_shape"] = output_shape;
  return record;
}

py::dict transpose_record(const std::string& input, const Shape& axes, const py::object& datatype,
                          const Shape& output_shape) {
  return py::dict("op"_a = "transpose", "input"_a = input, "axes"_a = axes, "datatype"_a = datatype,
                  "output_shape"_a = output_shape);
}

// Quantization is copied from the frame's output tensor, so intermediate nodes such as UNPACK's
// slices carry the output's scale and zero point.
Record add_inner_node(const Frame& frame, const std::string& name, const py::dict& record, const std::string& input) {
  const Graph graph = frame.graph();
  const Record node = graph.add_node(name, record);
  graph.add_edge(input, name);
  frame.importer().copy_quantization(node, frame.output_index());
  return node;
}

void fold_join(const Frame& frame, const Record& node, const std::vector<Record>& inputs, int64_t axis,
               const std::string& activation, const std::vector<Shape>* shapes) {
  // If any input is not known, the concat stays an op in the graph and nothing is folded.
  if (!std::all_of(inputs.begin(), inputs.end(), is_known)) return;
  // One known input listed many times can join into a very large value.
  if (!frame.importer().folding_budget().can_fold(node.output_shape())) {
    frame.importer().say_not_implemented(frame.op());
    return;
  }
  py::list values;
  for (size_t i = 0; i < inputs.size(); ++i) {
    py::object value = real_value(inputs[i]);
    // For example, with shapes given, a PACK of two [3] inputs on axis 0 reshapes each to [1,3],
    // and concatenating them yields [2,3].
    values.append(shapes != nullptr ? reshape(value, (*shapes)[i]) : value);
  }
  store_folded(frame.name(), node, np_call("concatenate", values, axis), activation);
}

}  // namespace zk::tflite_reader::shaping
