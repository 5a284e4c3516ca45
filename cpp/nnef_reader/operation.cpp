// What every handler shares: reading the parser's operation, reaching operands
// in the graph, adding nodes with their edges, and the shape-propagation error.
#include "core/array.h"
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {

// A function-local static, built on the first call and shared by every bind_handlers call and
// every reader of the registry.
HandlerNames& handler_names() {
  static HandlerNames names("import_");
  return names;
}

bool is_text(const py::handle& value) { return PyUnicode_Check(value.ptr()); }

// PyNumber_Long is Python's int(), so 3.7 becomes 3 and a non-number raises. The stolen reference
// is released with `number`, and casting an int beyond int64 fails.
int64_t as_int(const py::handle& value) {
  py::object number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) throw py::error_already_set();
  return number.cast<int64_t>();
}

py::list new_list(const Shape& values) {
  py::list list;
  for (int64_t value : values) list.append(value);
  return list;
}

py::dict reshape_record(const std::string& input, const Shape& shape) {
  py::dict record;
  record["op"] = "reshape";
  record["input"] = input;
  record["shape"] = new_list(shape);
  record["output_shape"] = new_list(shape);
  return record;
}

// PySequence_List makes a new list from any iterable. A null result means a Python error is
// already set, and it is rethrown.
py::list copy_list(const py::handle& items) {
  auto copy = py::reinterpret_steal<py::list>(PySequence_List(items.ptr()));
  if (!copy) throw py::error_already_set();
  return copy;
}

// Each item goes through as_int, so floats and numpy scalars in the list become int64 as well.
Shape ints_of(const py::handle& list) {
  Shape values;
  for (const auto& item : list) values.push_back(as_int(item));
  return values;
}

// The output value is turned into text with str(), whatever type the parser gave it.
std::string Op::output(const char* param) const { return py::str(outputs(param)).cast<std::string>(); }

py::object Op::outputs(const char* param) const { return operation_.attr("outputs")[py::str(param)]; }

py::object Op::input(const char* param) const { return operation_.attr("inputs")[py::str(param)]; }

bool Op::has_input(const char* param) const { return operation_.attr("inputs").contains(py::str(param)); }

std::string Op::input_name(const char* param) const {
  const py::object value = input(param);
  if (!is_text(value)) raise_type_error(std::string("input '") + param + "' is a literal, not a tensor");
  return value.cast<std::string>();
}

// Calls through the Python attribute, so a subclass's or plug-in's get_node_from_graph is the one
// used.
py::object Op::operand(const char* param) const { return self_.attr("get_node_from_graph")(operation_, param); }

Record Op::record(const char* param) const {
  const py::object value = operand(param);
  // A literal operand comes back as a non-dict value, which has no record to wrap.
  if (!py::isinstance<py::dict>(value)) {
    raise_type_error(std::string("input '") + param + "' is a literal, not a tensor");
  }
  return Record(value.cast<py::dict>());
}

py::object Op::attr(const char* name) const { return operation_.attr("attribs")[py::str(name)]; }

bool Op::has_attr(const char* name) const { return operation_.attr("attribs").contains(py::str(name)); }

Record Op::add(const std::string& name, const py::dict& record, const Names& sources) const {
  const Graph g = graph();
  // The node is added before its edges, so every edge ends at the node that holds the record.
  const Record node = g.add_node(name, record);
  for (const auto& source : sources) g.add_edge(source, name);
  return node;
}

py::object Op::filled(const std::string& node, const py::handle& shape, const py::handle& value,
                      const char* type) const {
  const py::object element = dtype(type);
  // The array's bytes are charged before np.full runs, so a shape past the budget raises before
  // anything is allocated.
  importer_of(self_).budget.charge_shape(ints_of(shape), dtype_itemsize(element),
                                         "Node " + node + "'s constant of shape " + py::str(shape).cast<std::string>());
  return np_call("full", shape, value, "dtype"_a = element);
}

std::string Op::add_literal(const std::string& name, const py::handle& literal) const {
  py::list values;
  // Wrapping the literal in a list makes np.array give shape [1], matching the node's shape and
  // output_shape.
  values.append(literal);
  graph().add_node(name, py::dict("op"_a = "constant", "shape"_a = new_list({1}), "output_shape"_a = new_list({1}),
                                   "np_tensor"_a = np_call("array", values), "np_dtype"_a = scalar_type("float32")));
  return name;
}

void raise_shape_error(const py::object& self, const std::string& node, const Names& sources,
                       const std::string& message, const std::string& reason) {
  const Graph graph(self.attr("nxgraph"));
  // The node is added without a record, so the graph carried by the error ends where propagation
  // stopped.
  graph.add_node(node);
  for (const auto& source : sources) graph.add_edge(source, node);
  py::object builtins = import("builtins");
  // With an empty message, the AssertionError is built with no arguments.
  py::object assertion = message.empty() ? builtins.attr("AssertionError")() : builtins.attr("AssertionError")(message);
  py::object error = import("zorvane.rt").attr("errors").attr("ShapePropagationError")(
      graph.object(), node, reason.empty() ? message : reason);
  // PyException_SetContext steals its reference, so the assertion is released into it. The error
  // then shows as raised while handling the assertion.
  PyException_SetContext(error.ptr(), assertion.release().ptr());
  // The error becomes the pending Python exception under its own type, and error_already_set
  // carries it out to Python.
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw py::error_already_set();
}

void Op::fail(const std::string& node, const Names& sources, const std::string& message,
              const std::string& reason) const {
  raise_shape_error(self_, node, sources, message, reason);
}

void bind_handlers(ImporterClass& cls, std::initializer_list<HandlerEntry> entries) {
  for (const auto& entry : entries) {
    // Each handler is bound as a method taking self and operation, wrapped into an Op.
    cls.def(entry.name, [handler = entry.handler](py::object self, py::object operation) {
      handler(Op(std::move(self), std::move(operation)));
    }, py::arg("operation"));
    handler_names().add(entry.name);
  }
}

}  // namespace zk::nnef_reader
