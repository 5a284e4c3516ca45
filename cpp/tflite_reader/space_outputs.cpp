// Model outputs held in space: the file gives the model's batches back through
// a reshape, a transpose and a reshape under the output's own name; the data in
// space keeps serving its readers under the name of a tensor that passes it on
// unchanged (a batch-to-space's output) or a made one.
#include <set>

#include "core/errors.h"
#include "importing/graph_edits.h"
#include "importing/shape_math.h"
#include "tflite_reader/handlers/shaping_steps.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

[[noreturn]] void refuse_output(const std::string& name, const std::string& why) {
  raise_value_error("Model output " + name + " " + why + "; request other outputs with subgraph_names");
}

py::dict transpose_record(const std::string& input, const Shape& axes, const py::object& datatype,
                          const Shape& shape) {
  py::dict record;
  record["op"] = "transpose";
  record["input"] = input;
  record["axes"] = axes;
  record["datatype"] = datatype;
  record["output_shape"] = shape;
  return record;
}

// Adds `name` with `record` read from `input`, quantized as the data in space.
void add_step(const Graph& nodes, const std::string& name, const py::dict& record, const std::string& input,
              const Record& in_space) {
  const Record node = nodes.add_node(name, record);
  nodes.add_edge(input, name);
  copy_quantization(in_space, node);
}

// The name the data in space goes on under: that of a tensor the output's node
// also carries and no node bears, else a made one.
std::string in_space_name(const TFLiteImporter& importer, int32_t index) {
  const Graph nodes = importer.graph();
  const std::string name = importer.tensor_name(index);
  for (const auto& [key, value] : importer.tensor_map) {
    const std::string alias = importer.tensor_name(key.cast<int32_t>());
    if (value.cast<std::string>() == name && alias != name && !nodes.has(alias)) return alias;
  }
  return nodes.unused_name(name + "_zq_in_space");
}

// The output's node, its readers and the tensors it carries but the output
// move to `space`.
void move_in_space(const TFLiteImporter& importer, int32_t index, const std::string& space) {
  const Graph nodes = importer.graph();
  const std::string name = importer.tensor_name(index);
  nodes.relabel(name, space);
  for (const std::string& reader : nodes.successors(space)) rename_operand(nodes.node(reader), name, space);
  for (const auto& [key, value] : importer.tensor_map) {
    if (value.cast<std::string>() == name && key.cast<int32_t>() != index) importer.tensor_map[key] = py::str(space);
  }
}

void add_batches(const Graph& nodes, const std::string& name, const std::string& space, const BatchesLaidBack& laid) {
  const Record in_space = nodes.node(space);
  const py::object datatype = in_space["datatype"];
  const std::string split = nodes.unused_name(name + "_zq_blocks");
  const std::string batches = nodes.unused_name(name + "_zq_batches");
  Shape moved;
  for (const int64_t axis : laid.axes) moved.push_back(laid.split[axis]);
  add_step(nodes, split, shaping::reshape_record(space, datatype, true, laid.split), space, in_space);
  add_step(nodes, batches, transpose_record(split, laid.axes, datatype, moved), split, in_space);
  add_step(nodes, name, shaping::reshape_record(batches, datatype, true, laid.batched), batches, in_space);
}

}  // namespace

void TFLiteImporter::lay_back_outputs() {
  const Graph nodes = graph();
  std::set<std::string> outputs;
  for (const auto& name : output_names) outputs.insert(py::str(name).cast<std::string>());
  const auto held = held_in_space_;
  for (const auto& [index, block] : held) {
    const std::string name = tensor_name(index);
    if (outputs.count(name) == 0 || !nodes.has(name) || node_of(index) != name) continue;
    if (block.awaits_convolution) {
      refuse_output(name, "is the output of a space-to-batch, which the reader folds into the convolution after it "
                          "and does not write");
    }
    const Shape shape = nodes.node(name).output_shape();
    const auto laid = batches_laid_back(shape, block);
    if (!laid) {
      refuse_output(name, "is held in space at " + importing::shape_text(shape) +
                              ", which the reader cannot lay back into the model's batches");
    }
    const std::string space = in_space_name(*this, index);
    move_in_space(*this, index, space);
    held_in_space_.erase(index);
    add_batches(nodes, name, space, *laid);
  }
}

}  // namespace zk::tflite_reader
