// The steps every operator handler shares: the output tensor and its node name,
// operands found through tensor_map, the node with its edges, the tensor_map
// entry, the output quantization and the report on a known input.
#pragma once

#include <optional>
#include <string>

#include "core/graph.h"
#include "core/record.h"
#include "importing/known_values.h"
#include "tflite_reader/importer.h"

namespace zk::tflite_reader {

class Frame {
 public:
  // The frame of the operator's output at `output_position` (0 but for handlers
  // that add a node for every output).
  Frame(const TFLiteImporter& importer, const Operator& op, size_t output_position = 0);

  const TFLiteImporter& importer() const { return importer_; }
  const Operator& op() const { return op_; }
  Graph graph() const { return importer_.graph(); }

  // The output tensor: its index and the node name that carries it.
  int32_t output_index() const { return output_; }
  const std::string& name() const { return name_; }
  // "CONV_2D node y": the operator and its node, as refusals name them.
  std::string layer() const { return importer_.op_name(op_) + " node " + name_; }
  // Element type of the output tensor (KeyError for a type the reader lacks).
  py::object datatype() const { return importer_.tensor_datatype(output_); }
  // The shape the model stores for the output tensor.
  Shape tensor_shape() const { return importer_.tensor_shape(output_); }

  // Operands: the node that tensor_map gives for an input position, and its record.
  std::string input_name(size_t position) const { return importer_.input_name(op_, position); }
  Record input(size_t position) const { return importer_.input_record(op_, position); }
  // The record of an operand whose value the conversion reads (a block shape, a
  // size); one computed at run time is refused naming it and its `role`.
  Record known_input(size_t position, const char* role) const;
  // Nothing for an optional input the model leaves out (-1 or not listed).
  std::optional<std::string> optional_input_name(size_t position) const;

  // The input at `position` as the reader holds it in space; nothing for one
  // held as the model holds it.
  const SpaceBlock* held_input(size_t position) const;
  void hold_output(const SpaceBlock& held) const { importer_.hold_in_space(output_, held); }
  // The node of that input in the model's batches; the operator, which `what`
  // in space, is refused where they cannot be laid back.
  std::string laid_back_input(size_t position, const std::string& what) const;

  template <class Options>
  const Options& options() const {
    return importer_.template options<Options>(op_);
  }
  // activation_map entry of a fused activation code, "linear" with a warning for
  // an unknown one; ValueError for an activation the layers cannot apply.
  std::string activation(int code) const { return importer_.activation(op_, name_, code); }

  // Adds the node under name() with `record` (keys in their order), an edge from
  // each operand node, the tensor_map entry of the output and, unless
  // `quantized` is false, the output tensor's quantization.
  Record emit(const py::dict& record, const Names& operands, bool quantized = true) const;

  // The shape of the node `operand`, which must have `rank` entries; a ValueError
  // naming its `role`, noting this operator and the operand, otherwise.
  Shape shape_of_rank(const std::string& operand, size_t rank, const char* role) const;

  // Prints calc_not_implemented_message when `input` holds a known value.
  void report_known(const Record& input) const;

 private:
  const TFLiteImporter& importer_;
  const Operator& op_;
  int32_t output_;
  std::string name_;
};

// Binds `body` (a callable taking a const Frame&) as the handler `name`.
template <class Body>
void def_frame_handler(ImporterClass& cls, HandlerNames& names, const char* name, Body body) {
  def_handler(cls, names, name, [body](const TFLiteImporter& importer, const Operator& op) { body(Frame(importer, op)); });
}

using importing::first_known_int;
using importing::known_ints;

// A constant of zeros standing for an operand the model leaves out, named
// `name`, with one entry per output channel; integer types get scale 1 and
// zero point 0 so that quantized readers treat it like any other operand.
std::string add_zero_bias(const Frame& frame, const std::string& name, int64_t channels);

// Refuses, naming the operator and the bias, a bias that the interpreter
// refuses for a layer over `input` with `channels` outputs: one of fewer values
// than `channels`, or of more when they are not stored, and over integer data
// one that is neither int32 nor int64.
void check_bias(const Frame& frame, const std::string& input, const std::string& bias, int64_t channels);

// The given bias of a layer over `input` and `filter` with `channels` outputs,
// once check_bias accepts it, as the interpreter adds it: its first `channels`
// values in order along one axis, whatever shape holds them, and an integer
// bias of a quantized layer at input scale x filter scale, whatever scale the
// model stores. A bias of another shape or more values is read through a node
// of its own; one quantized along an axis it does not have, or stored at
// another scale or without one, is changed on a copy of its own when another
// layer already reads it. More values, a missing axis and another scale are
// each said once per model. Any other bias is returned as it is.
std::string layer_bias(const Frame& frame, const std::string& input, const std::string& filter,
                       const std::string& bias, int64_t channels);

}  // namespace zk::tflite_reader
