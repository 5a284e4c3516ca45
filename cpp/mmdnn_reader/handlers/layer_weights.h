// Checks of arrays from the weight file against the layer that reads them.
#pragma once

#include <string>

#include "core/python.h"
#include "core/record.h"

namespace zk::mmdnn_reader {

// ValueError unless `values` is an array of `rank` dimensions.
void check_weight_rank(const std::string& layer, const char* key, const py::handle& values, size_t rank);
// ValueError unless the array `values` has `shape`, which `reads` explains.
void check_weight_shape(const std::string& layer, const char* key, const py::handle& values, const Shape& shape,
                        const std::string& reads);
// ValueError unless the array `values` lays its entries along its last axis,
// as a bias added along the last axis of a layer's output does.
void check_last_axis_weight(const std::string& layer, const char* key, const py::handle& values);
// `values` as an array of `count` elements: an array as it is, numbers written
// as lists (of one length at each level) or a number as float64. ValueError
// naming the layer and weight for another count or an entry that is not a
// number.
py::object sized_weight(const std::string& layer, const char* key, const py::handle& values, int64_t count);

}  // namespace zk::mmdnn_reader
