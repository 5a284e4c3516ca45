#include "mmdnn_reader/handlers/layer_weights.h"

#include "core/array.h"
#include "core/errors.h"

namespace zk::mmdnn_reader {

void check_weight_rank(const std::string& layer, const char* key, const py::handle& values, size_t rank) {
  if (!is_array(values) || array_shape(values).size() != rank) {
    const py::object found = is_array(values) ? values.attr("shape") : py::reinterpret_borrow<py::object>(values);
    raise_value_error("Layer " + layer + ": weight '" + key + "' must be an array of " + std::to_string(rank) +
                      " dimensions, got " + py::repr(found).cast<std::string>());
  }
}

void check_weight_size(const std::string& layer, const char* key, const py::handle& values, int64_t count) {
  const int64_t size = as_array(values).size();
  if (size != count) {
    raise_value_error("Layer " + layer + ": weight '" + key + "' holds " + std::to_string(size) + " values, " +
                      std::to_string(count) + " expected");
  }
}

}  // namespace zk::mmdnn_reader
