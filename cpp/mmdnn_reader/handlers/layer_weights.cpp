#include "mmdnn_reader/handlers/layer_weights.h"

#include "core/array.h"
#include "core/errors.h"
#include "importing/import_budget.h"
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

namespace {

// The shape numpy gives an array of `values`, read from the first entry at each
// level of its lists and without making it: a list of references to one long
// text or one array would take gigabytes before its size is compared.
Shape nested_shape(py::handle values) {
  Shape shape;
  while (PyList_Check(values.ptr()) || PyTuple_Check(values.ptr())) {
    const auto length = static_cast<int64_t>(py::len(values));
    shape.push_back(length);
    if (length == 0) return shape;
    values = PySequence_Fast_GET_ITEM(values.ptr(), 0);
  }
  if (is_array(values)) {
    const Shape inner = array_shape(values);
    shape.insert(shape.end(), inner.begin(), inner.end());
  }
  return shape;
}

}  // namespace

void check_weight_size(const std::string& layer, const char* key, const py::handle& values, int64_t count) {
  int64_t size = importing::ImportBudget::shape_bytes(nested_shape(values), 1);
  if (size == count) size = as_array(values).size();
  if (size != count) {
    raise_value_error("Layer " + layer + ": weight '" + key + "' holds " + std::to_string(size) + " values, " +
                      std::to_string(count) + " expected");
  }
}

}  // namespace zk::mmdnn_reader
