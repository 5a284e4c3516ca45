// The parameters of the standard NNEF operations that list one entry per
// dimension or axis, so that the graph text can bound their literals.
#pragma once

#include <cstddef>
#include <string_view>

namespace zk::nnef_reader {

// Whether a parameter of that name lists dimensions or axes (shape, axes,
// size, padding, ...).
bool lists_dimensions(std::string_view parameter);

// The parameter that a positional argument of a standard operation stands
// for; empty for other operations and past its last list of dimensions.
std::string_view positional_parameter(std::string_view operation, size_t position);

}  // namespace zk::nnef_reader
