// What every ONNX operator handler works with.
//
// A handler family is one file under handlers/ that ends in one function
// binding its handlers from a table:
//
//   void import_relu(const NodeFrame& frame) { import_unary(frame, "relu"); }
//   ...
//   void bind_activation_handlers(ImporterClass& cls, HandlerNames& names) {
//     bind_handlers(cls, names, {{"Relu", &import_relu}, {"Softmax", &import_softmax}});
//   }
//
// Each entry becomes the method "import_" + op_type of ONNXImporter, taking the
// node message, and the only name the dispatch can reach for that op_type.
// module.cpp declares the family's bind function and calls it, one line each.
//
// A handler reads the node through its frame (inputs, outputs, typed
// attributes), finds its operands in the import graph by the node's input
// names, and adds the node of its first output with emit().
#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <unordered_map>

#include "core/graph.h"
#include "core/record.h"
#include "importing/binding.h"
#include "importing/operand.h"
#include "onnx_reader/importer.h"

namespace zk::onnx_reader {

class NodeFrame {
 public:
  NodeFrame(const ONNXImporter& importer, py::object node);

  const ONNXImporter& importer() const { return importer_; }
  Graph graph() const { return importer_.graph(); }
  // The NodeProto itself.
  const py::object& node() const { return node_; }
  const std::string& op_type() const { return op_type_; }

  // Tensor names the node reads and writes. input(i) raises IndexError when the
  // node has no input i; an omitted optional input is the empty name.
  size_t input_count() const { return inputs_.size(); }
  const std::string& input(size_t position) const;
  // Nothing for an input the node leaves out (missing or empty name).
  std::optional<std::string> optional_input(size_t position) const;
  size_t output_count() const { return outputs_.size(); }
  const std::string& output(size_t position) const;
  // The node's first output: the name of the node the handler adds.
  const std::string& name() const { return output(0); }
  // How lines name the node: its own name with its first named output
  // (node_labels.h).
  std::string label() const;
  // How lines name the node `node` that the handler adds: as an output of the
  // model node where it is one, else as the model node itself.
  std::string label_of(const std::string& node) const;
  // "<op_type> node <label>", for messages about a malformed node.
  std::string described() const;

  // The operand at an input position: its node in the import graph (KeyError
  // when nothing imported it), record and output_shape.
  Operand operand(size_t position) const;
  // The same for an operand whose value the handler needs (its `role`: "shape",
  // "axes", ...); KeyError on np_tensor, with a note naming the node, when the
  // value is computed at run time.
  Operand known_operand(size_t position, const std::string& role) const;
  // ValueError naming the cut tensor where `operand`, whose value the handler
  // needs as its `role`, is unknown because the cut feeds it at run time.
  void refuse_cut_value(const Operand& operand, const std::string& role) const;
  // The full shape of an operand: base_shape when the node keeps one.
  static Shape full_shape(const Operand& operand);

  // Attributes by name. A missing attribute gives the fallback (or nothing);
  // one of another type raises ValueError naming the node and the attribute.
  bool has_attribute(const std::string& key) const { return attributes_.count(key) != 0; }
  std::optional<int64_t> int_attribute(const std::string& key) const;
  int64_t int_attribute(const std::string& key, int64_t fallback) const;
  std::optional<double> float_attribute(const std::string& key) const;
  double float_attribute(const std::string& key, double fallback) const;
  std::optional<std::string> string_attribute(const std::string& key) const;
  std::string string_attribute(const std::string& key, const std::string& fallback) const;
  std::optional<Shape> ints_attribute(const std::string& key) const;
  std::optional<std::vector<double>> floats_attribute(const std::string& key) const;
  // A tensor attribute as an array of its element type.
  std::optional<py::array> tensor_attribute(const std::string& key) const;
  // A sparse tensor attribute: the SparseTensorProto itself.
  std::optional<py::object> sparse_tensor_attribute(const std::string& key) const;
  // Whether the tensor attribute `key` holds strings that nothing reads: the
  // handler then adds no node (strings that something reads are refused).
  bool drops_strings(const std::string& key) const;
  // Whether the tensor attribute `key` is there and has no dimensions.
  bool tensor_attribute_is_scalar(const std::string& key) const;

  // Adds the node `name` with `record` (keys in their order) and an edge from
  // each operand node, then applies the 5-D rule to it. A node computed from
  // scalars alone is a scalar too, unless its rank is its own (a reshape's).
  enum class Rank { kOfOperands, kOwn };
  Record emit(const std::string& name, const py::dict& record, const Names& operands,
              Rank rank = Rank::kOfOperands) const;
  Record emit(const py::dict& record, const Names& operands, Rank rank = Rank::kOfOperands) const {
    return emit(name(), record, operands, rank);
  }

 private:
  // The attribute `key` when it has the AttributeProto type `type`.
  std::optional<py::object> typed_attribute(const std::string& key, int type, const char* type_name) const;

  const ONNXImporter& importer_;
  py::object node_;
  std::string op_type_;
  std::string own_name_;
  // The first output with a name; "" when none has one.
  std::string first_named_;
  Names inputs_, outputs_;
  std::unordered_map<std::string, py::object> attributes_;
};

using NodeHandler = void (*)(const NodeFrame&);

// Binds each entry as the method "import_" + op_type and registers it for dispatch.
void bind_handlers(ImporterClass& cls, HandlerNames& names,
                   std::initializer_list<HandlerEntry<NodeHandler>> entries);

// The shared element-wise importers (also methods import_unary and import_binary).
void import_unary(const NodeFrame& frame, const std::string& op);
void import_binary(const NodeFrame& frame, const std::string& op);

}  // namespace zk::onnx_reader
