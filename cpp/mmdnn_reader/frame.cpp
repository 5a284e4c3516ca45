/*
 * Implements the lookups, graph edits and made-up arrays an OpFrame offers its handler, and binds
 * handler tables onto the importer class. Each bound handler gets a fresh OpFrame over the
 * importer and the IR node, and a std::out_of_range thrown while it runs becomes an IndexError
 * naming that node. Constants read only for their value are removed by drop_value_node and
 * remembered in the importer's taken_values, which require_operand consults to explain a later
 * read of them. Arrays the importer makes up pass make_room, which checks the shape and charges
 * the import budget before numpy builds them.
 */
#include "mmdnn_reader/frame.h"

#include <algorithm>
#include <stdexcept>

#include "core/array.h"
#include "core/errors.h"
#include "core/placed_errors.h"
#include "core/say.h"
#include "importing/import_budget.h"
#include "importing/known_values.h"
#include "importing/shape_math.h"

namespace zk::mmdnn_reader {

py::object OpFrame::attr(const char* key) const {
  const py::object attributes = node_.attr("attr");
  if (attributes.contains(key)) return attributes[py::str(key)];
  // A missing attribute reads as a fresh AttrValue, so flag, integer and the other readers see its
  // unset fields rather than a KeyError.
  return import("zorvane_kfm.mmdnn_ir").attr("AttrValue")();
}

Record OpFrame::add(const std::string& name, const py::dict& record, const Names& inputs) const {
  const Graph import_graph = graph();
  const Record added = import_graph.add_node(name, record);
  // The node is added before its edges.
  for (const std::string& input : inputs) import_graph.add_edge(input, name);
  return added;
}

void OpFrame::shape_failure(const std::string& name, const Names& inputs, const std::string& reason) const {
  // The bare node and its input edges are added before the error is raised.
  add(name, py::dict(), inputs);
  const py::object error = import("zorvane.rt").attr("errors").attr("ShapePropagationError");
  // Setting the error instance and throwing error_already_set hands the ShapePropagationError
  // itself to Python.
  PyErr_SetObject(error.ptr(), error(importer().nxgraph, name, reason).ptr());
  throw py::error_already_set();
}

std::string with_shape(const std::string& name, const Shape& shape) {
  return name + " of shape " + importing::shape_text(shape);
}

void OpFrame::drop_value_node(const std::string& name) const {
  const Graph import_graph = graph();
  // A constant that any layer consumes stays; a removed one is recorded under the taking layer's
  // op and name, the text require_operand quotes.
  if (import_graph.has(name) && import_graph.out_degree(name) == 0) {
    import_graph.remove_node(name);
    importer().taken_values[name] = op_type() + " " + this->name();
  }
}

Producer OpFrame::known_producer(size_t idx, const char* role) const {
  Producer found = producer(idx);
  if (!found.record.has("np_tensor")) {
    const std::string layer = op_type() + " " + name();
    raise_placed_key_error(py::str("np_tensor"), layer + " reads its " + role + " from " + found.name +
                                                     ", which is computed at run time; converting it needs a known value");
  }
  return found;
}

void OpFrame::require_operand(const std::string& operand) const {
  const auto taken = importer().taken_values.find(operand);
  // Only an operand that is gone from the graph and was recorded as taken is refused; a name never
  // taken passes.
  if (graph().has(operand) || taken == importer().taken_values.end()) return;
  raise_value_error(op_type() + " " + name() + " reads " + operand + ", a constant that " + taken->second +
                    " took for its values and removed: it is no tensor of the model");
}

py::object OpFrame::weight(const py::object& entry, const char* key) const {
  if (!entry.contains(key)) {
    raise_placed_key_error(py::str(key), "layer " + name() + "'s entry in the weight file holds no '" + key + "'");
  }
  return entry[key];
}

void OpFrame::say_random_weights() const {
  say("WARNING: no weight file: layer %s gets random values", name());
}

void bind_handlers(ImporterClass& cls, std::initializer_list<HandlerEntry> entries) {
  for (const auto& entry : entries) {
    // The handler is captured by value, and each call builds its own frame over the Python
    // importer and node.
    def_handler(cls, entry.name, [handler = entry.handler](const py::object& self, const py::object& dnn_node) {
      const OpFrame frame(self, dnn_node);
      try {
        handler(frame);
      } catch (const std::out_of_range&) {
        raise_index_error("IR node " + frame.name() + " (" + frame.op_type() +
                          "): a shape or list attribute it reads has too few entries");
      }
    });
  }
}

// The array is flattened first, so [[5, 6], [7, 8]] gives 5.
py::object first_element(const py::handle& values) { return np_call("ravel", values)[py::int_(0)]; }

void OpFrame::make_room(const std::string& node, const Shape& shape, int64_t itemsize) const {
  const std::string text = py::str(py::cast(shape)).cast<std::string>();
  // Negative sizes are refused first, then the fold limit, and only then is the budget charged.
  if (std::any_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; })) {
    raise_value_error("IR node " + node + " asks for an array of shape " + text + ", which has a negative size");
  }
  if (!importing::small_enough_to_fold(shape)) {
    raise_value_error("IR node " + node + " asks for an array of shape " + text +
                      ", more values than the importer makes up");
  }
  importer().budget.charge_shape(shape, itemsize, "IR node " + node + "'s array of shape " + text);
}

py::object OpFrame::random_values(const Shape& shape) const {
  // 8 is the item size of the float64 values random_sample gives.
  make_room(name(), shape, 8);
  return numpy().attr("random").attr("random_sample")(py::cast(shape));
}

py::object OpFrame::filled(int64_t count, double value) const {
  // The count is charged as a one-dimensional shape of float64 values.
  make_room(name(), {count}, 8);
  return np_call("full", count, value, py::arg("dtype") = dtype("float64"));
}

}  // namespace zk::mmdnn_reader
