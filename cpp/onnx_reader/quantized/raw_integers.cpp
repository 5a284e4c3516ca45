/*
 * Tracks which tensors of an imported model hold integers of no scale, and finds where those
 * integers take a scale and zero point. start records the node list and the model inputs of an
 * integer type; as nodes are imported, note_outputs spreads that set through each node that moves
 * or joins such integers, and check_reader refuses any operator outside the table that reads them.
 * The checks share one index of each tensor's readers and producer, built on first use.
 * walk_same_integers follows that index backward and forward through moving and joining layers, so
 * that every tensor holding the same integers is searched.
 */
#include "onnx_reader/quantized/raw_integers.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>

#include "core/array.h"
#include "core/errors.h"
#include "onnx_reader/node_labels.h"

namespace zk::onnx_reader {

// Built once on the first call and shared after that. Shape is listed so that check_reader lets it
// read such integers. Because Shape is neither moves, joins nor reads, no walk follows it and no
// pair is found through it.
const std::unordered_map<std::string, RawReading>& raw_integer_readers() {
  // Cast moves them to their own type only: its handler refuses another.
  static const std::unordered_map<std::string, RawReading> table{
      {"Identity", RawReading::moves},
      {"Cast", RawReading::moves},
      {"Reshape", RawReading::moves},
      {"Flatten", RawReading::moves},
      {"Squeeze", RawReading::moves},
      {"Unsqueeze", RawReading::moves},
      {"Transpose", RawReading::moves},
      {"MaxPool", RawReading::moves},
      {"Pad", RawReading::moves},
      {"Slice", RawReading::moves},
      {"Split", RawReading::moves},
      {"Gather", RawReading::moves},
      {"Resize", RawReading::moves},
      {"Expand", RawReading::moves},
      {"Concat", RawReading::joins},
      {"Shape", RawReading::shape},
      {"DequantizeLinear", RawReading::reads},
      {"QLinearConv", RawReading::reads},
      {"QLinearMatMul", RawReading::reads},
      {"QGemm", RawReading::reads},
      {"QLinearAdd", RawReading::reads},
      {"QLinearMul", RawReading::reads},
      {"QLinearConcat", RawReading::reads},
      {"QLinearAveragePool", RawReading::reads},
      {"QLinearGlobalAveragePool", RawReading::reads},
      {"QLinearLeakyRelu", RawReading::reads},
      {"QLinearSigmoid", RawReading::reads}};
  return table;
}

// Only these four types count; every other type, float or int32 included, is not integers of no
// scale here.
bool raw_integer_type(const py::handle& datatype) {
  const auto given = py::reinterpret_borrow<py::object>(datatype);
  for (const char* name : {"int8", "uint8", "int16", "uint16"}) {
    if (given.equal(dtype(name))) return true;
  }
  return false;
}

// The pointer is kept, so `onnx_nodes` must outlive this object. Only nodes of op "external" that
// carry a datatype are taken as model inputs.
void RawIntegers::start(const Graph& nodes, const NodeList& onnx_nodes) {
  onnx_nodes_ = &onnx_nodes;
  for (const std::string& name : nodes.nodes()) {
    const Record node = nodes.node(name);
    if (node.op() == "external" && node.has("datatype")) note_input(name, node["datatype"]);
  }
}

void RawIntegers::note_input(const std::string& name, const py::handle& datatype) {
  if (raw_integer_type(datatype)) tensors_.insert(name);
}

namespace {

std::optional<RawReading> reading_of(const std::string& op_type) {
  const auto reading = raw_integer_readers().find(op_type);
  if (reading == raw_integer_readers().end()) return std::nullopt;
  return reading->second;
}

// An op type missing from the table gives nullopt, which equals neither value, so it counts as
// neither.
bool moves_or_joins(const std::optional<RawReading>& reading) {
  return reading == RawReading::moves || reading == RawReading::joins;
}

// "<op_type> <node>", how a line names a reading: the node by its own name,
// with its output where that differs ("QGemm qgemm (output y)").
std::string reading_text(const NodeList& nodes, size_t position) {
  return nodes.op_types[position] + " " + node_label(nodes.nodes[position]);
}

// The inputs holding the scale and zero point with which a reading of
// `op_type` reads its input at `position`, where it reads that input so.
std::optional<std::pair<size_t, size_t>> pair_inputs(const std::string& op_type, size_t position) {
  static const std::unordered_map<std::string, size_t> two_operands{
      {"QLinearConv", 2}, {"QLinearMatMul", 2}, {"QGemm", 2}, {"QLinearAdd", 2}, {"QLinearMul", 2}};
  // QLinearConcat reads each of its inputs from 2 on with the two after it.
  const size_t first = op_type == "QLinearConcat" ? 2 : 0;
  const auto found = two_operands.find(op_type);
  // Inputs come in threes from `first`: data, scale, zero point. For QLinearMatMul at input 3,
  // (3-0)%3 is 0 and 3/3 is 1, below its 2 operands, so the pair is inputs 4 and 5. Input 6 gives
  // 2, which is not below 2, so it has no pair. Other reads, such as DequantizeLinear, have one
  // operand, so only input 0 pairs, with 1 and 2. QLinearConcat has no bound, so inputs 2, 5, 8
  // and on each pair with the two that follow.
  const size_t operands = op_type == "QLinearConcat" ? SIZE_MAX : found == two_operands.end() ? 1 : found->second;
  if (position < first || (position - first) % 3 != 0 || (position - first) / 3 >= operands) return std::nullopt;
  return std::pair{position + 1, position + 2};
}

}  // namespace

// The index is built only on the first call and kept for later calls, whatever list they pass. Its
// members are mutable so the const checks can fill it.
void RawIntegers::index_readers(const NodeList& nodes) const {
  if (!readers_.empty()) return;
  // An empty name is an input or output left out, no tensor.
  for (size_t position = 0; position < nodes.size(); ++position) {
    for (const std::string& input : nodes.inputs[position]) {
      if (!input.empty()) readers_[input].push_back(position);
    }
  }
  // Maps each output tensor to the position of the node that makes it.
  producers_ = nodes.producers();
}

void RawIntegers::walk_same_integers(const NodeList& nodes, const std::string& tensor,
                                     const TensorVisit& visit_tensor) const {
  index_readers(nodes);
  std::vector<std::string> open{tensor};
  // `seen` holds every tensor ever queued, so each tensor is visited once even where moves and
  // joins lead back to one another. Empty names are never queued.
  std::unordered_set<std::string> seen{tensor};
  const auto visit = [&](const std::string& next) {
    if (!next.empty() && seen.insert(next).second) open.push_back(next);
  };
  while (!open.empty()) {
    const std::string next = open.back();
    open.pop_back();
    visit_tensor(next);
    // What a move moved (its data, input 0) or a join joined holds the same integers.
    const auto made = producers_.find(next);
    if (made != producers_.end()) {
      const auto reading = reading_of(nodes.op_types[made->second]);
      const Names& inputs = nodes.inputs[made->second];
      if (reading == RawReading::joins) std::for_each(inputs.begin(), inputs.end(), visit);
      if (reading == RawReading::moves && !inputs.empty()) visit(inputs.front());
    }
    // Forward step: a move passes the integers on only where `next` is its input 0, while a join
    // passes them on wherever `next` stands. Shape and reads are not crossed, so their outputs are
    // never visited.
    for (const size_t position : readers_[next]) {
      const auto reading = reading_of(nodes.op_types[position]);
      const Names& inputs = nodes.inputs[position];
      const bool data = reading == RawReading::joins || (!inputs.empty() && inputs.front() == next);
      const Names& outputs = nodes.outputs[position];
      if (moves_or_joins(reading) && data) std::for_each(outputs.begin(), outputs.end(), visit);
    }
  }
}

std::optional<std::string> RawIntegers::pair_reading_of(const NodeList& nodes, const std::string& tensor) const {
  // By the place of the node that gives the pair.
  std::set<std::pair<size_t, std::string>> found;
  walk_same_integers(nodes, tensor, [&](const std::string& next) {
    // Joined with integers that carry a pair, they take it.
    const auto made = producers_.find(next);
    if (made != producers_.end()) {
      const std::string& op_type = nodes.op_types[made->second];
      // QuantizeLinear and the quantized operators other than DequantizeLinear make integers that
      // carry their output's pair. DequantizeLinear makes values, not integers, so it is left out
      // here.
      if (op_type == "QuantizeLinear" || (reading_of(op_type) == RawReading::reads && op_type != "DequantizeLinear")) {
        found.emplace(made->second, "joined with the integers " + next + " that " + op_type + " " +
                                        nodes.outputs[made->second].front() + " gives a scale and zero point");
      }
    }
    for (const size_t position : readers_[next]) {
      if (reading_of(nodes.op_types[position]) == RawReading::reads) {
        found.emplace(position, "which " + reading_text(nodes, position) + " reads with a scale and zero point");
      }
    }
  });
  // The set orders by position first, so begin() is the node imported first; two texts at one
  // position order by their strings.
  if (found.empty()) return std::nullopt;
  return found.begin()->second;
}

std::vector<RawIntegers::PairReading> RawIntegers::pair_readings(const std::string& tensor) const {
  // A handler called outside the node walk has no list to look in.
  if (!onnx_nodes_) return {};
  const NodeList& nodes = *onnx_nodes_;
  // By the reading's place, then its input.
  std::map<std::pair<size_t, size_t>, PairReading> found;
  walk_same_integers(nodes, tensor, [&](const std::string& next) {
    for (const size_t position : readers_[next]) {
      const std::string& op_type = nodes.op_types[position];
      const Names& inputs = nodes.inputs[position];
      // The loop runs only for a reads operator. Each input that equals `next`, stands at a pair
      // position and has its scale and zero point inputs present gives one entry. So an operator
      // taking the same tensor twice, such as QLinearMul of x and x, gives two entries.
      for (size_t input = 0; reading_of(op_type) == RawReading::reads && input < inputs.size(); ++input) {
        const auto pair = inputs[input] == next ? pair_inputs(op_type, input) : std::nullopt;
        if (pair && pair->second < inputs.size()) {
          found.emplace(std::pair{position, input},
                        PairReading{position, input, inputs[pair->first], inputs[pair->second]});
        }
      }
    }
  });
  std::vector<PairReading> readings;
  // The map's key order puts the readings in import order, then input order.
  for (const auto& [where, reading] : found) readings.push_back(reading);
  return readings;
}

std::optional<std::string> RawIntegers::pair_reading_after(const NodeList& nodes,
                                                            const std::string& tensor) const {
  index_readers(nodes);
  std::vector<std::string> open{tensor};
  std::unordered_set<std::string> seen{tensor};
  size_t first = SIZE_MAX;
  while (!open.empty()) {
    const std::string next = open.back();
    open.pop_back();
    // Unlike walk_same_integers, this follows every reader whatever its op type, since any
    // computation on the integers carries on into what it computes. A reads operator ends its
    // path, and its outputs are not followed.
    for (const size_t position : readers_[next]) {
      if (reading_of(nodes.op_types[position]) == RawReading::reads) {
        first = std::min(first, position);
        continue;
      }
      for (const std::string& output : nodes.outputs[position]) {
        if (!output.empty() && seen.insert(output).second) open.push_back(output);
      }
    }
  }
  // SIZE_MAX left in place means no reads operator was reached.
  if (first == SIZE_MAX) return std::nullopt;
  return reading_text(nodes, first);
}

void RawIntegers::check_reader(const NodeList& nodes, size_t position, const std::string& prefix) {
  const std::string& op_type = nodes.op_types[position];
  // Operators in the table are allowed to read such integers; only operators outside it are
  // checked.
  if (raw_integer_readers().count(op_type)) return;
  for (const std::string& tensor : nodes.inputs[position]) {
    if (!holds(tensor)) continue;
    // First refusal: the same integers take a pair somewhere else, so they carry it, and this
    // operator would compute from the integers themselves.
    if (const auto reading = pair_reading_of(nodes, tensor)) {
      raise_value_error(prefix + op_type + " reads its input " + tensor +
                        ", integers of a model input that carry no scale, " + *reading +
                        "; only layers that move or join such integers may read them once they carry a scale and "
                        "zero point");
    }
    // Second refusal: each output is searched forward for a reading with a pair that what this
    // operator computes reaches.
    for (const std::string& output : nodes.outputs[position]) {
      const auto reading = pair_reading_after(nodes, output);
      if (!reading) continue;
      raise_value_error(prefix + op_type + " reads its input " + tensor +
                        ", integers of a model input that carry no scale, and " + *reading +
                        " reads what it computes with a scale and zero point; only layers that move or join such "
                        "integers may come before that reading");
    }
  }
}

void RawIntegers::note_outputs(const NodeList& nodes, size_t position) {
  const auto reading = raw_integer_readers().find(nodes.op_types[position]);
  // Reads, Shape and op types outside the table make no integers of no scale.
  if (reading == raw_integer_readers().end() ||
      (reading->second != RawReading::moves && reading->second != RawReading::joins)) {
    return;
  }
  const Names& inputs = nodes.inputs[position];
  // Any held input is enough here, not only input 0. Outputs with empty names are left out.
  if (std::none_of(inputs.begin(), inputs.end(), [&](const std::string& input) { return holds(input); })) return;
  for (const std::string& output : nodes.outputs[position]) {
    if (!output.empty()) tensors_.insert(output);
  }
}

}  // namespace zk::onnx_reader
