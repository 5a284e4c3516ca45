// Checks of arrays from the weight file against the layer that reads them.
#pragma once

#include <string>

#include "core/python.h"

namespace zk::mmdnn_reader {

// ValueError unless `values` is an array of `rank` dimensions.
void check_weight_rank(const std::string& layer, const char* key, const py::handle& values, size_t rank);
// ValueError unless `values` holds `count` elements.
void check_weight_size(const std::string& layer, const char* key, const py::handle& values, int64_t count);

}  // namespace zk::mmdnn_reader
