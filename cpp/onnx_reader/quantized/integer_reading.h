// Integers a quantized operator reads with a scale and zero point of its own:
// onnxruntime reads the integers themselves with them, whatever parameters
// their producer quantized them with.
#pragma once

#include <optional>
#include <string>

#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// `op` ("dequant" or "quant") of `x`, shaped as `like`, with the parameters of
// `pair` (quant_scale, zero_point, quant_axis).
py::dict conversion(const char* op, const std::string& x, const Record& like, const py::dict& pair,
                    const py::object& datatype);

// `pair` with a scale that integers carry for it: 1 for 0, a negative one's
// magnitude.
py::dict magnitude_pair(const py::dict& pair);

// The scale and zero point at inputs `scale` and `zero_point`, along no axis.
py::dict reading_pair(const NodeFrame& frame, size_t scale, size_t zero_point);

// Where the integers of `operand`, the node's input at `position`, carry
// another scale or zero point than `pair`: the same integers carrying `pair`.
// A known value is copied ("<node>_zq_input_<position>"); one computed at run
// time is dequantized and quantized again by `pair` ("..._read", then that
// name), a reading the clean-up computes from the integers' own parameters.
// Nothing where they carry none or the same values. ValueError naming the
// node, the input and both pairs where the integers' scale leaves nothing to
// compute the reading from, or where the ratio of the scales or the shift of
// the zero points lies past float32. A `pair` whose scale holds 0 or a
// negative entry, which a file does not hold, gives the same values as
// integers of a positive scale: the zero point under scale 1 where it is 0,
// the integers mirrored in their type's range where it is negative (integers
// of no scale first carry its magnitude). ValueError naming the node and the
// input where the zero point is of another type than the integers. Integers
// whose axis a move changed take `pair` before the move (read_before_moves).
std::optional<Operand> read_again(const NodeFrame& frame, const Operand& operand, size_t position,
                                  const py::dict& pair);

// `operand`, the node's input at `position`, as the node reads it with `pair`:
// read_again's integers, or the operand itself, which takes `pair`.
Operand read_with(const NodeFrame& frame, const Operand& operand, size_t position, const py::dict& pair);
// The input at `position` read with the scale and zero point at inputs `scale`
// and `zero_point`.
Operand read_input(const NodeFrame& frame, size_t position, size_t scale, size_t zero_point);

}  // namespace zk::onnx_reader
