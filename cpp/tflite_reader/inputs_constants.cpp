// Model inputs become "external" nodes and tensors with stored data, or with no
// entries to store, "constant" nodes, before any operator is imported.
#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/say.h"
#include "importing/shape_math.h"
#include "tflite_reader/importer.h"
#include "tflite_reader/messages.h"
#include "tflite_reader/tensor_makers.h"

namespace zk::tflite_reader {
namespace {

bool in_tensor_graph(const py::object& import_nxgraph, const std::string& name) { return Graph(import_nxgraph).has(name); }

bool holds_no_entries(const TFLiteImporter& importer, int32_t tensor_index) {
  const Shape shape = importer.tensor_shape(tensor_index);
  return importer.has_shape(tensor_index) && std::find(shape.begin(), shape.end(), 0) != shape.end();
}

bool opens_past_batch(const flatbuffers::Vector<int32_t>* signature) {
  return length(signature) > 1 &&
         std::any_of(signature->begin() + 1, signature->end(), [](int32_t size) { return size < 0; });
}

// A tensor of no entries is made of its shape alone, which must hold no size below 0.
void refuse_negative_sizes(const std::string& name, const Shape& shape) {
  if (std::none_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) return;
  raise_value_error("Tensor " + name + " has the shape " + importing::shape_text(shape) +
                    " and no data: a size below 0 makes no tensor");
}

// Whether operators read the tensor at `tensor_index`, and all of them are DEQUANTIZE.
bool read_only_by_dequantize(const TFLiteImporter& importer, int32_t tensor_index) {
  bool read = false;
  for (uint32_t index = 0; index < importer.operator_count(); ++index) {
    const Operator op{py::none(), index};
    for (size_t k = 0; k < importer.inputs_length(op); ++k) {
      if (importer.optional_input_index(op, k) != tensor_index) continue;
      if (importer.op_name(op) != "DEQUANTIZE") return false;
      read = true;
    }
  }
  return read;
}

// Stored data quantized with several scales holds one slice per scale along
// its quantized dimension: other counts give no value to LiteRT, which refuses
// the model, and folding would broadcast the data to the scales' count. TFLite
// Micro's DEQUANTIZE runs it with the first scale and zero point, so data only
// it reads keeps those; any other reader is refused, as the writer words such
// scales of a layer.
void check_scales_fit(const TFLiteImporter& importer, int32_t tensor_index, const std::string& name,
                      const Record& node) {
  if (!node.has("quant_scale")) return;
  const int64_t scales = py::len(node["quant_scale"]);
  const Shape shape = node.output_shape();
  const int64_t axis = node.get_or<int64_t>("quant_axis", 0);
  if (scales <= 1 || shape.empty() || axis < 0 || axis >= static_cast<int64_t>(shape.size()) ||
      shape[static_cast<size_t>(axis)] == scales) {
    return;
  }
  const std::string unfit = "Tensor " + name + ": " + std::to_string(scales) + " scales along axis " +
                            std::to_string(axis) + " of " + importing::shape_text(shape) + ", which has " +
                            std::to_string(shape[static_cast<size_t>(axis)]);
  if (!read_only_by_dequantize(importer, tensor_index)) raise_value_error(unfit);
  const py::slice first(0, 1, 1);
  node.set("quant_scale", py::object(node["quant_scale"][first]));
  node.set("zero_point", py::object(node["zero_point"][first]));
  say("WARNING: " + unfit + "; it is read with its first scale and zero point, as TFLite Micro reads it, where "
      "LiteRT refuses the model");
}

}  // namespace

// An open batch is every keras export's and reads as the stored 1; an open
// size past it is converted at the size stored, which the user is told.
void TFLiteImporter::say_open_sizes(int32_t tensor_index) const {
  const auto* signature = tensor(tensor_index).shape_signature();
  if (!opens_past_batch(signature)) return;
  say(messages::open_sizes, shown_name(tensor_name(tensor_index)),
      importing::shape_text(Shape(signature->begin(), signature->end())),
      importing::shape_text(tensor_shape(tensor_index)));
}

void TFLiteImporter::add_external(int32_t tensor_index) const {
  const std::string& name = tensor_name(tensor_index);
  say_open_sizes(tensor_index);
  py::dict record;
  record["op"] = "external";
  record["datatype"] = tensor_datatype(tensor_index);
  record["output_shape"] = tensor_shape(tensor_index);
  const Record node = graph().add_node(name, record);
  map_tensor(tensor_index, name);
  copy_quantization(node, tensor_index);
}

// A model input that an input cut leaves in the graph is still fed: it stays
// listed after the requested inputs, as the file must say to feed it.
void TFLiteImporter::import_inputs() {
  const auto* inputs = subgraph_->inputs();
  for (size_t i = 0; inputs && i < inputs->size(); ++i) {
    const int32_t index = inputs->Get(i);
    const std::string& name = tensor_name(index);
    if (!in_tensor_graph(import_nxgraph, name)) continue;
    add_external(index);
    if (!input_names.contains(py::str(name))) input_names.append(py::str(name));
  }
}

void TFLiteImporter::import_constants() {
  const auto made = tensor_makers(*this);
  for (size_t i = 0; i < tensor_count(); ++i) {
    const auto index = static_cast<int32_t>(i);
    if (is_mapped(index)) continue;
    // A tensor that stores no data, whose shape holds no entries and that no
    // operator makes, has one value: the empty one, as the interpreter reads it.
    const bool stored = has_buffer_data(index);
    if (!stored && made.count(index) != 0) continue;
    const std::string& name = tensor_name(index);
    if (!stored && !holds_no_entries(*this, index)) {
      if (in_tensor_graph(import_nxgraph, name)) refuse_outside_data(index);
      continue;
    }
    if (!in_tensor_graph(import_nxgraph, name)) continue;
    // Stored data an input cut requests is fed as a model input: every reader
    // reads what is fed.
    if (input_names.contains(py::str(name))) {
      add_external(index);
      continue;
    }
    if (!stored) refuse_negative_sizes(name, tensor_shape(index));
    py::dict record;
    record["op"] = "constant";
    record["datatype"] = tensor_datatype(index);
    const py::array value =
        stored ? buffer_array(index) : as_array(np_call("zeros", py::cast(tensor_shape(index)), record["datatype"]));
    record["output_shape"] = array_shape(value);
    record["np_tensor"] = value;
    const Record node = graph().add_node(name, record);
    map_tensor(index, name);
    copy_quantization(node, index);
    check_scales_fit(*this, index, name, node);
  }
}

}  // namespace zk::tflite_reader
