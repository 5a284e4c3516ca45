/*
 * Reads the values the checks need from node records, giving nothing instead of raising when a
 * value is of another kind. int_list and whole_number turn Python values into 64-bit integers.
 * LayerRecords looks names up in the graph's node dict, and Layer resolves the names a record
 * holds into operand records and shapes. written_by_us decides whether a check's rule may apply to
 * an op at all.
 */
#include "model_writer/layer_records.h"

#include <algorithm>

#include "core/handlers.h"

namespace zk {

std::optional<Shape> int_list(const py::handle& value) {
  if (!PyList_Check(value.ptr()) && !PyTuple_Check(value.ptr())) return std::nullopt;
  Shape shape;
  for (const auto& entry : value) {
    // bool is an int subclass in Python, so it is refused explicitly: [1, True] gives nothing and
    // (2, -1) gives {2, -1}. A value past 64 bits also gives nothing.
    if (!PyLong_Check(entry.ptr()) || PyBool_Check(entry.ptr())) return std::nullopt;
    int overflow = 0;
    const long long size = PyLong_AsLongLongAndOverflow(entry.ptr(), &overflow);
    if (overflow != 0) return std::nullopt;
    shape.push_back(size);
  }
  return shape;
}

std::optional<int64_t> whole_number(const py::handle& value) {
  // PyNumber_Long works as int() does, so 3.9 gives 3; its error is cleared, so a failure reads as
  // nothing.
  const auto number = py::reinterpret_steal<py::object>(PyNumber_Long(value.ptr()));
  if (!number) {
    PyErr_Clear();
    return std::nullopt;
  }
  int overflow = 0;
  const long long result = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (overflow != 0) return std::nullopt;
  return result;
}

bool known_sizes(const Shape& shape) {
  return std::none_of(shape.begin(), shape.end(), [](int64_t size) { return size < 0; });
}

std::optional<Record> LayerRecords::find(const py::handle& name) const {
  // The WithError form tells absence apart from a failure such as an unhashable name, and the
  // failure is raised.
  PyObject* record = PyDict_GetItemWithError(map_.ptr(), name.ptr());
  if (record == nullptr) {
    if (PyErr_Occurred()) throw py::error_already_set();
    return std::nullopt;
  }
  if (!PyDict_Check(record)) return std::nullopt;
  return Record(py::reinterpret_borrow<py::dict>(record));
}

std::optional<std::pair<Record, Shape>> Layer::named(const py::handle& name) const {
  if (!name || !PyUnicode_Check(name.ptr())) return std::nullopt;
  auto record = records.find(name);
  // A node whose output shape does not read as a list of ints counts as absent.
  auto shape = record ? stated_shape(*record) : std::nullopt;
  if (!shape) return std::nullopt;
  return std::make_pair(std::move(*record), std::move(*shape));
}

std::optional<Operand> Layer::operand(const char* key) const {
  const py::handle name = value_of(node, key);
  auto found = named(name);
  if (!found) return std::nullopt;
  return Operand{py::reinterpret_borrow<py::object>(name), std::move(found->first), std::move(found->second)};
}

std::optional<Shape> Layer::operand_shape(const char* key) const {
  auto found = operand(key);
  if (!found) return std::nullopt;
  return std::move(found->shape);
}

std::optional<Operand> Layer::known_operand(const char* key) const {
  auto found = operand(key);
  if (!found || !known_sizes(found->shape)) return std::nullopt;
  return found;
}

std::optional<std::vector<Shape>> Layer::operand_shapes(const char* key) const {
  const py::handle names = value_of(node, key);
  if (!names || (!PyList_Check(names.ptr()) && !PyTuple_Check(names.ptr()))) return std::nullopt;
  std::vector<Shape> shapes;
  for (const auto& name : names) {
    auto found = named(name);
    if (!found) return std::nullopt;
    shapes.push_back(std::move(found->second));
  }
  // An empty list gives nothing, as an unknown shape does.
  if (shapes.empty()) return std::nullopt;
  return shapes;
}

bool written_by_us(const py::object& exporter, const std::string& op) {
  // Any plug-in handler for the op means the exporter's own emitter does not write it, before the
  // class is looked at.
  for (const auto& plugin : exporter.attr("user_ops")) {
    if (!find_plugin_handler(plugin, "export_", op).is_none()) return false;
  }
  const std::string handler = "export_" + op;
  const py::object base = import("zorvane_kfm.model_writer").attr("ZorvaneExporter");
  const py::object own = py::getattr(base, handler.c_str(), py::none());
  // An override shows as a different attribute object on the exporter's class than on
  // ZorvaneExporter.
  return py::getattr(py::type::of(exporter), handler.c_str(), py::none()).is(own);
}

}  // namespace zk
