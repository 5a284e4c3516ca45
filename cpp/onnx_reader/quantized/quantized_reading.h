// A dequantize node whose scale or zero point is not the one of the integers it
// reads: the file's dequantize layer applies the integers' own, so the values
// the node gives are computed from those.
#pragma once

#include <optional>
#include <string>

#include "core/graph.h"

namespace zk::onnx_reader {

// True when `tensor` carries a scale and zero point and `dequant` reads its
// integers with others (compared value by value over the tensor's shape).
// Parameters that do not fit their node's shape compare as the same: they are
// left to the checks of the written file.
bool reads_other_parameters(const Record& dequant, const Record& tensor);

// The node's `key` (quant_scale or zero_point) as float64: one value, or one per
// index along its quant_axis shaped to broadcast over its output; nothing where
// the values fit neither.
std::optional<py::object> along_axis(const Record& node, const char* key);

// "scale <values> and zero point <values>" of a node's quant_scale and zero_point.
std::string pair_text(const Record& node);

// Whether every entry of `scale` is finite and, unless 0, of a magnitude
// within float32's normal numbers: what a file holds (0 and negative entries
// through the reading they give).
bool float32_scale(const py::handle& scale);

// Whether a finite scale holds a 0, a negative entry or one below float32's
// normal numbers, which is not written.
bool unwritable_scale(const py::handle& scale);
// A scale with which integers read with `scale` can be written: its entries of
// 0 become 1, negative ones their magnitude, those below float32's normal
// numbers the least normal one (float32, of its shape).
py::object positive_label(const py::handle& scale);

// ValueError "<reader> with <dequant's pair> integers quantized with <tensor's
// pair>; ..." where the tensor's scale leaves nothing to compute the reading
// from (a 0, or a scale that is not finite), or where the ratio of the scales
// or the shift of the zero points lies past float32; `reader` begins the line
// ("Node y: DequantizeLinear reads").
void require_readable(const Record& dequant, const Record& tensor, const std::string& reader);

// The dequantize node `name` becomes a dequantize by its tensor's parameters,
// renamed, followed by the multiply and add that give its own reading of the
// same integers, the last step under its name. ValueError naming the node (by
// `label`) and both pairs where the tensor's scale leaves nothing to compute them from.
void read_with_own_parameters(const Graph& nodes, const std::string& name, const std::string& label);

}  // namespace zk::onnx_reader
