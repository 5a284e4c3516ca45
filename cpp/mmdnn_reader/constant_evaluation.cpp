// Values known at import time, computed from records of the import graph:
// each op has one get_value_ method, found by name.
#include "core/array.h"
#include "core/errors.h"
#include "mmdnn_reader/importer.h"

namespace zk::mmdnn_reader {

py::object value_of(const py::object& self, const py::dict& record) {
  const std::string method = "get_value_" + Record(record).op();
  // A chain of records that leads back to itself ends in RecursionError.
  if (Py_EnterRecursiveCall(" while evaluating a constant")) throw py::error_already_set();
  struct Leave {
    // The destructor runs on return and on a thrown error alike, so every entered call is left
    // once.
    ~Leave() { Py_LeaveRecursiveCall(); }
  } leave;
  // The method is looked up on the Python object by name, so an op without a get_value_ method
  // fails in the attribute lookup.
  return self.attr(method.c_str())(record);
}

namespace {

constexpr int64_t kSliceableAxes = 5;

// The value of the node `name`, by the method for its op.
py::object value_of_node(const py::object& self, const std::string& name) {
  const Record record = self.cast<const MMdnnImporter&>().get_node_by_name(name);
  return value_of(self, record.dict());
}

py::object get_value_sub(const py::object& self, const py::dict& dnn_node) {
  const Record record(dnn_node);
  const py::object x = value_of_node(self, record.text("x"));
  const py::object y = value_of_node(self, record.text("y"));
  return np_call("subtract", x, y);
}

py::object get_value_stack(const py::object& self, const py::dict& dnn_node) {
  const Record record(dnn_node);
  py::list values;
  // An entry that names an input is evaluated through its producer; any other entry carries its
  // array in np_tensor.
  for (const auto& entry : record["_values"]) {
    const py::dict fields = py::reinterpret_borrow<py::dict>(entry);
    if (fields.contains("input")) {
      values.append(value_of_node(self, py::str(fields["input"]).cast<std::string>()));
    } else {
      values.append(fields["np_tensor"]);
    }
  }
  return np_call("stack", values, py::arg("axis") = record["axis"]);
}

py::object get_value_slice(const py::object& self, const py::dict& dnn_node) {
  const Record record(dnn_node);
  py::object value = value_of_node(self, record.text("input"));
  const py::list axes = copy_list(record["axes"]);
  const py::object begin = record["begin"];
  const py::object end = record["end"];
  py::object builtins = import("builtins");
  int64_t highest = -1;
  // Axes are taken in ascending order whatever order they are listed in, each using begin and end
  // at its own position in the list.
  for (const auto& axis : axes) highest = std::max(highest, axis.cast<int64_t>());
  for (int64_t axis = 0; axis <= highest; ++axis) {
    // Axes not listed are left whole.
    if (!axes.contains(py::int_(axis))) continue;
    // Only axes 0 to 4 can be cut.
    if (axis >= kSliceableAxes) raise_value_error("Axes goes too high, currently not handled");
    const py::object position = axes.attr("index")(axis);
    py::list cut;
    // Full slices on every axis before `axis` make the cut land on it: axes [2, 0], begin [1, 3],
    // end [4, 5] cut value[3:5] and then value[:, :, 1:4].
    for (int64_t before = 0; before < axis; ++before) cut.append(builtins.attr("slice")(py::none()));
    cut.append(builtins.attr("slice")(builtins.attr("int")(begin[position]), builtins.attr("int")(end[position])));
    value = value[py::tuple(cut)];
  }
  return value;
}

}  // namespace

void bind_constant_evaluation(ImporterClass& cls) {
  cls.def("get_value_constant", [](const MMdnnImporter&, const py::dict& dnn_node) {
        return py::object(dnn_node["np_tensor"]);
      }, py::arg("dnn_node"))
      .def("get_value_shape_of", [](const MMdnnImporter&, const py::dict& dnn_node) {
        return py::object(dnn_node["output_shape"]);
      }, py::arg("dnn_node"))
      .def("get_value_reshape", [](const py::object& self, const py::dict& dnn_node) {
        // The input's value passes through unchanged: the reshape's target shape is not applied to
        // it.
        return value_of_node(self, Record(dnn_node).text("input"));
      }, py::arg("dnn_node"))
      .def("get_value_sub", &get_value_sub, py::arg("dnn_node"))
      .def("get_value_stack", &get_value_stack, py::arg("dnn_node"))
      .def("get_value_slice", &get_value_slice, py::arg("dnn_node"));
}

}  // namespace zk::mmdnn_reader
