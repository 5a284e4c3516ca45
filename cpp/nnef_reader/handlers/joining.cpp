// Joining tensors along one axis (concat, stack) and taking them apart (unstack).
#include "core/errors.h"
#include "nnef_reader/importer.h"

namespace zk::nnef_reader {
namespace {

// Raises a Python AssertionError when the condition fails, so that guarded can tell a failed shape
// check apart from any other error.
void check(bool condition, const char* message) {
  if (!condition) raise_assertion_error(message);
}

// Three parallel sequences in the order the parameter lists its tensors: entry i of names, shapes
// and records all describe the same input.
struct Joined {
  Names names;
  std::vector<Shape> shapes;
  py::list records;
};

// Looks up each listed tensor in the graph by name and collects its name, output shape and record;
// an empty list raises a ValueError.
Joined joined(const Op& op, const char* param) {
  Joined result;
  const Graph graph = op.graph();
  for (const auto& item : op.input(param)) {
    const std::string name = py::str(item).cast<std::string>();
    const Record record = graph.node(name);
    result.names.push_back(name);
    result.shapes.push_back(ints_of(record["output_shape"]));
    result.records.append(record.dict());
  }
  if (result.names.empty()) raise_value_error(std::string("'") + param + "' lists no tensors");
  return result;
}

// Only AssertionErrors from the checks go to op.fail, with the node name, its sources and the
// assertion text; other Python errors propagate unchanged.
template <class Checks>
void guarded(const Op& op, const std::string& name, const Names& sources, Checks checks) {
  try {
    checks();
  } catch (py::error_already_set& error) {
    if (!error.matches(PyExc_AssertionError)) throw;
    op.fail(name, sources, py::str(error.value()).cast<std::string>());
  }
}

void import_concat(const Op& op) {
  const std::string name = op.output("value");
  const Joined inputs = joined(op, "values");
  const py::object axis = op.attr("axis");
  const int64_t a = as_int(axis);
  const Shape& first = inputs.shapes[0];
  guarded(op, name, inputs.names, [&] {
    // Dimensions past the end of a shorter input are skipped here and are caught by the rank check
    // that follows, so a shape mismatch is reported before a rank mismatch.
    for (size_t d = 0; d < first.size(); ++d) {
      if (int64_t(d) == a) continue;
      for (const auto& shape : inputs.shapes) {
        check(d >= shape.size() || shape[d] == first[d],
              "The shapes of values[i] for all dimensions other than axis must be the same");
      }
    }
    for (const auto& shape : inputs.shapes) check(shape.size() == first.size(), "The rank of values[i] must all be the same");
    check(a >= 0 && a < int64_t(first.size()), "Invalid concat axis");
  });
  Shape shape = first;
  // The output extent along the axis is the sum over all inputs; for example, [1,3,4] and [1,5,4]
  // on axis 1 give [1,8,4].
  for (size_t i = 1; i < inputs.shapes.size(); ++i) shape[a] += inputs.shapes[i][a];
  // Concat lists its values by name, whereas stack below lists the input records.
  op.add(name, py::dict("op"_a = "concat", "values"_a = py::cast(inputs.names), "axis"_a = axis,
                        "output_shape"_a = new_list(shape)),
         inputs.names);
}

void import_stack(const Op& op) {
  const std::string name = op.output("value");
  const Joined inputs = joined(op, "values");
  const py::object axis = op.attr("axis");
  const int64_t a = as_int(axis);
  Shape shape = inputs.shapes[0];
  // The axis may equal the rank, which adds the new dimension after the last one.
  guarded(op, name, inputs.names, [&] { check(a >= 0 && a <= int64_t(shape.size()), "Invalid stack axis"); });
  // The new dimension counts the inputs; for example, three inputs of [2,4] on axis 1 give
  // [2,3,4].
  shape.insert(shape.begin() + a, int64_t(inputs.names.size()));
  op.add(name, py::dict("op"_a = "stack", "values"_a = inputs.records, "axis"_a = axis, "output_shape"_a = new_list(shape)),
         inputs.names);
}

// One "unstack" node per output, each reading the input with the axis removed.
void import_unstack(const Op& op) {
  const std::string input_name = op.input_name("value");
  Shape shape = ints_of(op.record("value")["output_shape"]);
  const py::object axis = op.attr("axis");
  const int64_t a = as_int(axis);
  // A bad axis raises a ValueError directly instead of going through op.fail.
  if (a < 0 || a >= int64_t(shape.size())) raise_value_error("Invalid unstack axis");
  // Each output gets the input shape without that axis; for example, [2,3,4] on axis 1 gives
  // [2,4].
  shape.erase(shape.begin() + a);
  for (const auto& output : op.outputs("values")) {
    op.add(py::str(output).cast<std::string>(),
           py::dict("op"_a = "unstack", "input"_a = input_name, "axis"_a = axis, "output_shape"_a = new_list(shape)),
           {input_name});
  }
}

}  // namespace

// Registers each handler on the importer class under its method name.
void bind_joining_handlers(ImporterClass& cls) {
  bind_handlers(cls, {{"import_concat", import_concat}, {"import_stack", import_stack}, {"import_unstack", import_unstack}});
}

}  // namespace zk::nnef_reader
