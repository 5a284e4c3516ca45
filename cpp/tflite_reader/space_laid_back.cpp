// Data held in space laid back into the model's batches: a reshape, a
// transpose and a reshape (a space-to-batch's output padded first, as it pads
// it). Readers the table does not list read that; a model output takes its own
// name for it, and the data in space keeps serving the steps that carry it under
// the name of a tensor that passes it on unchanged (a batch-to-space's output)
// or a made one. The same three steps put the model's batches in space for a
// batch-to-space of data the reader does not hold so.
#include <set>

#include "core/errors.h"
#include "importing/graph_edits.h"
#include "importing/padding.h"
#include "importing/shape_math.h"
#include "tflite_reader/handlers/shaping_steps.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {
namespace {

// Adds `name` with `record` read from `input`, quantized as `data`.
void add_step(const Graph& nodes, const std::string& name, const py::dict& record, const std::string& input,
              const Record& data) {
  const Record node = nodes.add_node(name, record);
  nodes.add_edge(input, name);
  copy_quantization(data, node);
}

// A space-to-batch's input padded as it pads it (zeros in real terms), its
// `shape` widened to the padded one; the pad's name.
std::string padded_input(const Graph& nodes, const std::string& space_to_batch, Shape& shape) {
  const Record batching = nodes.node(space_to_batch);
  const std::string input = batching.text("input");
  const Record data = nodes.node(input);
  Shape head(shape.size(), 0), tail(shape.size(), 0);
  const Shape given_head = batching.ints("head"), given_tail = batching.ints("tail");
  for (size_t i = 0; i < given_head.size() && i + 1 < shape.size(); ++i) {
    head[i + 1] = given_head[i];
    tail[i + 1] = given_tail[i];
  }
  shape = padded_shape(batching);
  const py::object zero = data.has("zero_point")
                              ? py::object(shaping::first_entry(data["zero_point"], "The zero point of " + input))
                              : py::object(py::int_(0));
  py::dict record = importing::pad_record(input, head, tail, zero, data["datatype"]);
  record["output_shape"] = shape;
  const std::string name = nodes.unused_name(space_to_batch + "_zq_padded");
  add_step(nodes, name, record, input, data);
  return name;
}

void add_moves(const Graph& nodes, const std::string& name, const std::string& source, const BlockMoves& moves,
               const Record& data) {
  const py::object datatype = data["datatype"];
  const std::string split = nodes.unused_name(name + "_zq_blocks");
  const std::string batches = nodes.unused_name(name + "_zq_batches");
  Shape moved;
  for (const int64_t axis : moves.axes) moved.push_back(moves.split[axis]);
  add_step(nodes, split, shaping::reshape_record(source, datatype, true, moves.split), source, data);
  add_step(nodes, batches, shaping::transpose_record(split, moves.axes, datatype, moved), split, data);
  add_step(nodes, name, shaping::reshape_record(batches, datatype, true, moves.result), batches, data);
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
  const std::string made = nodes.unused_name(name + "_zq_in_space");
  importer.show_made(made, name);
  return made;
}

}  // namespace

void TFLiteImporter::rename_node(const std::string& node, const std::string& name) const {
  const Graph nodes = graph();
  nodes.relabel(node, name);
  for (const std::string& reader : nodes.successors(name)) rename_operand(nodes.node(reader), node, name);
  for (const auto& [key, value] : tensor_map) {
    if (value.cast<std::string>() == node) tensor_map[key] = py::str(name);
  }
}

std::string TFLiteImporter::in_space(int32_t tensor_index, Shape& shape) const {
  const Graph nodes = graph();
  const std::string node = node_of(tensor_index);
  shape = nodes.node(node).output_shape();
  const SpaceBlock* held = held_in_space(tensor_index);
  return held != nullptr && held->awaits_convolution ? padded_input(nodes, node, shape) : node;
}

std::optional<std::string> TFLiteImporter::put_in_space(const std::string& node, const SpaceBlock& held,
                                                        const std::string& name) const {
  const Graph nodes = graph();
  const Record data = nodes.node(node);
  const auto moves = batches_in_space(data.output_shape(), held);
  if (!moves) return std::nullopt;
  add_moves(nodes, name, node, *moves, data);
  return name;
}

std::optional<std::string> TFLiteImporter::lay_back(int32_t tensor_index, const std::string& name) const {
  const SpaceBlock* held = held_in_space(tensor_index);
  if (held == nullptr) return std::nullopt;
  Shape shape;
  const std::string source = in_space(tensor_index, shape);
  const auto laid = batches_laid_back(shape, *held);
  if (!laid) return std::nullopt;
  const Graph nodes = graph();
  add_moves(nodes, name, source, *laid, nodes.node(source));
  return name;
}

std::optional<std::string> TFLiteImporter::laid_back(int32_t tensor_index) const {
  const auto found = laid_back_.find(tensor_index);
  if (found != laid_back_.end()) return found->second;
  const std::string& tensor = tensor_name(tensor_index);
  const auto made = lay_back(tensor_index, graph().unused_name(tensor + "_zq_batched"));
  if (!made) return made;
  laid_back_[tensor_index] = *made;
  // It holds the tensor's values: lines say it as the model shows that tensor.
  show_made(*made, tensor);
  return made;
}

void TFLiteImporter::take_batches_at_cut(int32_t tensor_index, const std::optional<std::string>& given) {
  const Graph nodes = graph();
  const std::string node = node_of(tensor_index);
  const SpaceBlock held = *held_in_space(tensor_index);
  const Names readers = nodes.successors(node);
  const std::string space = given ? *given : in_space_name(*this, tensor_index);
  const Record input = nodes.node(node);
  input.set("output_shape", *batched_shape(input.output_shape(), held));
  put_in_space(node, held, space);
  for (const std::string& reader : readers) move_consumer(nodes, reader, node, space);
  for (const auto& [key, value] : tensor_map) {
    if (value.cast<std::string>() == node && key.cast<int32_t>() != tensor_index) tensor_map[key] = py::str(space);
  }
  held_in_space_.erase(tensor_index);
}

void TFLiteImporter::lay_back_outputs() {
  const Graph nodes = graph();
  std::set<std::string> outputs;
  for (const auto& name : output_names) outputs.insert(py::str(name).cast<std::string>());
  const auto held = held_in_space_;
  for (const auto& [index, block] : held) {
    const std::string name = tensor_name(index);
    if (outputs.count(name) == 0 || !is_mapped(index)) continue;
    const std::string node = node_of(index);
    if (!nodes.has(node) || (node != name && nodes.has(name))) continue;
    // A node that carries the tensor under another name (a model output's)
    // keeps it; the batches laid back take the tensor's own name beside it.
    const std::string space = node == name ? in_space_name(*this, index) : node;
    if (node == name) rename_node(name, space);
    if (!lay_back(index, name)) {
      raise_value_error("Model output " + name + " is held in space at " +
                        importing::shape_text(nodes.node(space).output_shape()) +
                        ", which the reader cannot lay back into the model's batches; request other outputs with "
                        "subgraph_names");
    }
    map_tensor(index, name);
    held_in_space_.erase(index);
  }
}

}  // namespace zk::tflite_reader
