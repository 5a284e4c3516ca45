#include "mmdnn_reader/handlers/layer_weights.h"

#include <algorithm>

#include "core/array.h"
#include "core/errors.h"
#include "core/rank_bound.h"
#include "importing/import_budget.h"
#include "importing/shape_math.h"
#include "mmdnn_reader/pickle_values.h"

namespace zk::mmdnn_reader {

void check_weight_rank(const std::string& layer, const char* key, const py::handle& values, size_t rank) {
  if (!is_array(values) || array_shape(values).size() != rank) {
    // A weight's values are never printed: a list may hold millions.
    const std::string found = is_array(values) ? py::repr(values.attr("shape")).cast<std::string>() : a_type_name(values);
    raise_value_error("Layer " + layer + ": weight '" + key + "' must be an array of " + std::to_string(rank) +
                      " dimensions, got " + found);
  }
}

void check_weight_shape(const std::string& layer, const char* key, const py::handle& values, const Shape& shape,
                        const std::string& reads) {
  const Shape found = array_shape(values);
  if (found == shape) return;
  raise_value_error("Layer " + layer + ": weight '" + key + "' has shape " + importing::shape_text(found) +
                    ", where the layer reads " + importing::shape_text(shape) + " (" + reads + ")");
}

void check_last_axis_weight(const std::string& layer, const char* key, const py::handle& values) {
  const Shape found = array_shape(values);
  if (found.empty() || std::all_of(found.begin(), found.end() - 1, [](int64_t size) { return size == 1; })) return;
  raise_value_error("Layer " + layer + ": weight '" + key + "' has shape " + importing::shape_text(found) +
                    ", where the layer reads its values along the last axis");
}

namespace {

bool is_sequence(const py::handle& value) { return PyList_Check(value.ptr()) || PyTuple_Check(value.ptr()); }

// The shape numpy gives an array of `values`, read from the first entry at each
// level of its lists and without making it: a list of references to one long
// text or one array would take gigabytes before its size is compared. Lists
// nested deeper than an array has dimensions (the weight scan bounds how deep)
// are refused naming the weight.
Shape nested_shape(const std::string& layer, const char* key, py::handle values) {
  Shape shape;
  while (is_sequence(values)) {
    const auto length = static_cast<int64_t>(py::len(values));
    shape.push_back(length);
    if (length == 0) break;
    values = PySequence_Fast_GET_ITEM(values.ptr(), 0);
  }
  if (shape.size() > kMaxRank) {
    raise_value_error("Layer " + layer + ": weight '" + key + "' is written as lists nested " +
                      std::to_string(shape.size()) + " deep, more than the " + std::to_string(kMaxRank) +
                      " dimensions an array holds");
  }
  if (is_array(values)) {
    const Shape inner = array_shape(values);
    shape.insert(shape.end(), inner.begin(), inner.end());
  }
  return shape;
}

// A Python int or float, or a numpy integer or floating-point scalar (no bool).
class NumberCheck {
 public:
  NumberCheck() : integer_(numpy().attr("integer")), floating_(numpy().attr("floating")) {}
  bool operator()(const py::handle& value) const {
    if (PyLong_CheckExact(value.ptr()) || PyFloat_CheckExact(value.ptr())) return true;
    return py::isinstance(value, integer_) || py::isinstance(value, floating_);
  }

 private:
  py::object integer_;
  py::object floating_;
};

std::string list_of(int64_t entries) {
  return "a list of " + std::to_string(entries) + (entries == 1 ? " entry" : " entries");
}

// "[1][0]": the entry at `index`.
std::string entry_text(const Shape& index) {
  std::string text;
  for (const int64_t i : index) text += "[" + std::to_string(i) + "]";
  return text;
}

// A weight written as lists: numbers at `shape`'s depth, lists of its extents
// above. Checked before numpy reads it, which would make an array of anything
// (text among them widens every entry to the longest: a thousand references to
// a short text beside a long one take gigabytes).
void check_listed_numbers(const std::string& layer, const char* key, const py::handle& values, const Shape& shape,
                          Shape& index, const NumberCheck& is_number) {
  const size_t depth = index.size();
  const bool list = depth < shape.size();
  if (list ? is_sequence(values) && static_cast<int64_t>(py::len(values)) == shape[depth] : is_number(values)) {
    for (int64_t i = 0; list && i < shape[depth]; ++i) {
      index.push_back(i);
      check_listed_numbers(layer, key, PySequence_Fast_GET_ITEM(values.ptr(), i), shape, index, is_number);
      index.pop_back();
    }
    return;
  }
  const std::string found = is_sequence(values) ? list_of(static_cast<int64_t>(py::len(values))) : a_type_name(values);
  raise_value_error("Layer " + layer + ": weight '" + key + "' holds " + found + " at entry " + entry_text(index) +
                    ", where a weight written as lists holds " + (list ? list_of(shape[depth]) : "a number"));
}

}  // namespace

py::object sized_weight(const std::string& layer, const char* key, const py::handle& values, int64_t count) {
  const Shape shape = nested_shape(layer, key, values);
  const int64_t size = importing::ImportBudget::shape_bytes(shape, 1);
  if (size != count) {
    raise_value_error("Layer " + layer + ": weight '" + key + "' holds " + std::to_string(size) + " values, " +
                      std::to_string(count) + " expected");
  }
  if (is_array(values)) return py::reinterpret_borrow<py::object>(values);
  Shape index;
  check_listed_numbers(layer, key, values, shape, index, NumberCheck());
  return np_call("array", values, py::arg("dtype") = dtype("float64"));
}

}  // namespace zk::mmdnn_reader
