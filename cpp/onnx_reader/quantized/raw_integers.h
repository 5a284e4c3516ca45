// Integers of no scale: a uint8 or int8 (or 16-bit) model input holds integers
// that no scale reads yet; a DequantizeLinear or a quantized operator gives them
// the pair it reads them with, and the layers between carry that pair. Only
// the operators of one table may stand between: those that move or join them
// (their results hold integers of no scale too). Any other operator computes
// from the integers themselves, which the file does once they carry a pair as
// from the values the pair gives: where what it computes reaches a reading
// with a pair, the dispatch refuses it before its handler runs. Integer
// arithmetic that no pair reads stays as it is.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/graph.h"
#include "core/python.h"
#include "onnx_reader/node_list.h"

namespace zk::onnx_reader {

enum class RawReading { moves, joins, reads, shape };

// The ONNX operators that may read integers of no scale, and how.
const std::unordered_map<std::string, RawReading>& raw_integer_readers();

// Whether a model input of `datatype` holds integers of no scale.
bool raw_integer_type(const py::handle& datatype);

// The tensors of a model import that hold integers of no scale.
class RawIntegers {
 public:
  // The model inputs `nodes` holds so far, and the model's nodes in the order
  // they are imported in, which the checks and pair_readings read.
  void start(const Graph& nodes, const NodeList& onnx_nodes);
  const NodeList& onnx_nodes() const { return *onnx_nodes_; }
  // A model input made at a requested input.
  void note_input(const std::string& name, const py::handle& datatype);
  bool holds(const std::string& tensor) const { return tensors_.count(tensor) != 0; }
  // ValueError naming the node at `position` of `nodes` and its input where an
  // operator outside the table reads integers of no scale and a reading with a
  // pair follows it, or reads the same integers (which carry its pair, not
  // what onnxruntime computes from); `prefix` begins the line ("Node r: ").
  void check_reader(const NodeList& nodes, size_t position, const std::string& prefix);
  // The outputs of a node that moves or joins integers of no scale hold them too.
  void note_outputs(const NodeList& nodes, size_t position);
  // A reading of integers with a pair: the node at `node` of the list reads
  // them at its input `input` with the scale and zero point so named.
  struct PairReading {
    size_t node;
    size_t input;
    std::string scale;
    std::string zero;
  };
  // Each reading with a pair of the integers `tensor` holds, or that the layers
  // moving or joining them give, wherever it stands in the list, in the order
  // the nodes are imported in; none before start.
  std::vector<PairReading> pair_readings(const std::string& tensor) const;
  // How the integers `tensor` holds take a pair, wherever the layers that move
  // or join them put them, if they do ("which <reading> reads with ...", or
  // "joined with the integers ... that <op> ... gives ..."): they then carry
  // it, in whatever order the nodes come. Of several, the one whose node is
  // imported first.
  std::optional<std::string> pair_reading_of(const NodeList& nodes, const std::string& tensor) const;

 private:
  // The reading with a pair ("<op_type> <output>") that what is computed from
  // `tensor` reaches, the first imported of several, if any.
  std::optional<std::string> pair_reading_after(const NodeList& nodes, const std::string& tensor) const;
  // Calls `visit` on `tensor` and each tensor holding the same integers (what
  // the layers that move or join them make of them, and what they came from).
  using TensorVisit = std::function<void(const std::string&)>;
  void walk_same_integers(const NodeList& nodes, const std::string& tensor, const TensorVisit& visit) const;
  void index_readers(const NodeList& nodes) const;

  // The importer's own list, which outlives this.
  const NodeList* onnx_nodes_ = nullptr;
  std::unordered_set<std::string> tensors_;
  // The positions of the nodes reading and making each tensor, indexed once a check needs them.
  mutable std::unordered_map<std::string, std::vector<size_t>> readers_;
  mutable std::unordered_map<std::string, size_t> producers_;
};

}  // namespace zk::onnx_reader
