// What a handler sees of one IR node: its name, inputs and attributes, with
// the importer's lookups and the graph edits every handler makes.
#pragma once

#include <string>

#include "core/graph.h"
#include "core/python.h"
#include "core/record.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {

// The producer of an input: its import-graph name and its record.
struct Producer {
  std::string name;
  Record record;
};

class OpFrame {
 public:
  OpFrame(py::object self, py::object dnn_node) : self_(std::move(self)), node_(std::move(dnn_node)) {}

  const py::object& self() const { return self_; }
  const py::object& node() const { return node_; }
  const MMdnnImporter& importer() const { return self_.cast<const MMdnnImporter&>(); }
  Graph graph() const { return importer().graph_view(); }

  std::string name() const { return node_.attr("name").cast<std::string>(); }
  std::string op_type() const { return node_.attr("op").cast<std::string>(); }
  size_t input_count() const { return py::len(node_.attr("input")); }
  // Input `idx` as the IR writes it (AssertionError past the last input).
  std::string input(size_t idx) const { return MMdnnImporter::get_dnn_node_input(node_, idx); }
  // The import-graph name of input `idx`'s producer.
  std::string input_name(size_t idx) const { return importer().gen_name(input(idx)); }
  // The record of input `idx`'s producer, imported on demand.
  Record input_record(size_t idx) const { return importer().get_node_from_graph(self_, node_, idx); }
  // Input `idx`'s producer, imported on demand, with its import-graph name.
  Producer producer(size_t idx) const {
    Record record = input_record(idx);
    return {input_name(idx), std::move(record)};
  }
  // Input `idx`'s producer, whose value the layer reads (its `role`: a
  // permutation, the paddings); one computed at run time is refused naming it.
  Producer known_producer(size_t idx, const char* role) const;
  // The IR node's recorded output shape `idx`.
  Shape output_shape(size_t idx = 0) const { return MMdnnImporter::get_output_shape(node_, idx); }

  // An attribute, or the empty attribute value when the node lacks it.
  py::object attr(const char* key) const;
  bool flag(const char* key) const { return attr(key).attr("b").cast<bool>(); }
  int64_t integer(const char* key) const { return attr(key).attr("i").cast<int64_t>(); }
  double real(const char* key) const { return attr(key).attr("f").cast<double>(); }
  py::bytes bytes(const char* key) const { return attr(key).attr("s"); }
  std::string text(const char* key) const { return attr(key).attr("s").cast<std::string>(); }
  Shape ints(const char* key) const { return attr(key).attr("list").attr("i").cast<Shape>(); }

  // Adds (or updates) a node, then the edges from `inputs`.
  Record add(const std::string& name, const py::dict& record, const Names& inputs = {}) const;
  // Adds the bare node `name` with edges from `inputs`, then raises the
  // runtime's ShapePropagationError, which says `reason`.
  [[noreturn]] void shape_failure(const std::string& name, const Names& inputs, const std::string& reason) const;
  // Removes a constant read for its value, unless another layer consumes it.
  void drop_value_node(const std::string& name) const;
  // ValueError naming the layer when `operand`, named without its producer
  // being imported, is a constant that another layer took and removed.
  void require_operand(const std::string& operand) const;
  // The layer's arrays from the weight file (KeyError naming the layer).
  py::object layer_weights() const { return importer().layer_weights(name()); }
  // The array `key` of the layer's weights `entry`: KeyError naming the key,
  // with a note naming the layer, when the entry lacks it.
  py::object weight(const py::object& entry, const char* key) const;
  // Says that the layer's learned values are made up.
  void say_random_weights() const;
  // Takes an array of `shape` with elements of `itemsize` bytes that the
  // importer makes for `node` from the import's budget: ValueError naming the
  // node past the size of one made-up array or past the budget.
  void make_room(const std::string& node, const Shape& shape, int64_t itemsize) const;
  // Uniform random float64 values in [0, 1) of `shape` for the layer, from
  // numpy's global generator.
  py::object random_values(const Shape& shape) const;
  // A float64 array of `count` copies of `value` for the layer.
  py::object filled(int64_t count, double value) const;
  // The layer's arrays from the weight file; without one, says so and gives
  // what `made_up` makes instead.
  template <class MakeUp>
  py::object weights_or(MakeUp&& made_up) const {
    if (importer().has_weights()) return layer_weights();
    say_random_weights();
    return made_up();
  }

 private:
  py::object self_;
  py::object node_;
};

using FrameHandler = void (*)(const OpFrame&);

struct HandlerEntry {
  const char* name;
  FrameHandler handler;
};

// Binds a family's handlers from its table.
void bind_handlers(ImporterClass& cls, std::initializer_list<HandlerEntry> entries);

// True for the error that refuses a model still holding variables.
bool is_variable_error(py::error_already_set& error);

// "NAME of shape [...]", as a shape failure names an operand.
std::string with_shape(const std::string& name, const Shape& shape);

// A number from the model as a Python int would give it (int(value)).
inline int64_t integer_of(const py::handle& value) {
  return py::int_(py::reinterpret_borrow<py::object>(value)).cast<int64_t>();
}
// Entry `index` of a pair or list, as an integer.
inline int64_t integer_at(const py::handle& values, size_t index) { return integer_of(values[py::int_(index)]); }
// The first element of an array or list, in reading order.
py::object first_element(const py::handle& values);


}  // namespace zk::mmdnn_reader
