// Integers of no scale: a uint8 or int8 (or 16-bit) model input holds integers
// that no scale reads yet; a DequantizeLinear or a quantized operator gives them
// the pair it reads them with, and the layers between carry that pair. Only
// the operators of one table read them: those that move or join them (their
// results hold integers of no scale too) and those that read them with a
// pair. Any other reader would take the integers for values, as no file
// computes them, so the dispatch refuses it before its handler runs.
#pragma once

#include <string>
#include <unordered_map>
#include <unordered_set>

#include "core/graph.h"
#include "core/python.h"

namespace zk::onnx_reader {

enum class RawReading { moves, joins, reads };

// The ONNX operators that may read integers of no scale, and how.
const std::unordered_map<std::string, RawReading>& raw_integer_readers();

// Whether a model input of `datatype` holds integers of no scale.
bool raw_integer_type(const py::handle& datatype);

// The tensors of a model import that hold integers of no scale.
class RawIntegers {
 public:
  // The model inputs `nodes` holds so far.
  void start(const Graph& nodes);
  // A model input made at a requested input.
  void note_input(const std::string& name, const py::handle& datatype);
  bool holds(const std::string& tensor) const { return tensors_.count(tensor) != 0; }
  // ValueError naming the node and its input where a reader outside the table
  // reads integers of no scale; `prefix` begins the line ("Node r: ").
  void check_reader(const py::handle& onnx_node, const std::string& prefix) const;
  // The outputs of a node that moves or joins integers of no scale hold them too.
  void note_outputs(const py::handle& onnx_node);

 private:
  std::unordered_set<std::string> tensors_;
};

}  // namespace zk::onnx_reader
