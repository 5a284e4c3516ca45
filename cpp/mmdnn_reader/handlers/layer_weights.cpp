#include "mmdnn_reader/handlers/layer_weights.h"

#include "core/array.h"
#include "core/errors.h"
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

void check_weight_size(const std::string& layer, const char* key, const py::handle& values, int64_t count) {
  const int64_t size = as_array(values).size();
  if (size != count) {
    raise_value_error("Layer " + layer + ": weight '" + key + "' holds " + std::to_string(size) + " values, " +
                      std::to_string(count) + " expected");
  }
}

}  // namespace zk::mmdnn_reader
