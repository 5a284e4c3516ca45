// Integers quantized along an axis (several scales) that a move (Flatten,
// Reshape, Pad, MaxPool, a linear Resize) does not keep whole: no axis of the
// moved integers holds those scales. The move and every move after it carry
// the line that refuses them; a DequantizeLinear or a quantized operator by one
// scale and zero point reads them before the moves instead, where they still
// lie along their axis.
#pragma once

#include <optional>

#include "core/record.h"
#include "onnx_reader/handler_frame.h"

namespace zk::onnx_reader {

// The record key that holds the refusal of integers whose axis a move changed.
inline constexpr const char* kChangedQuantAxis = "quant_axis_changed";

// The axis of `record`'s full shape its integers are quantized along with
// several scales, or -1.
int64_t scaled_axis(const Operand& input, const Record& record);

// Marks `record`, made by the frame's node from `input`, as changing the
// quantized axis `axis` of the input's full shape.
void change_quantized_axis(const NodeFrame& frame, const Record& record, int64_t axis);

// The DequantizeLinear of the frame reads `x` (marked) with one scale and zero
// point `scale` and `zero`: it becomes a dequantize of the integers before the
// first move that changed their axis, the moves after it (or copies of them,
// where they are read elsewhere too) moving its values. False (nothing changed)
// where the scale is not a positive number.
bool read_before_moves(const NodeFrame& frame, const Operand& x, const py::object& scale, const py::object& zero);

// The frame's quantized operator reads `x` (marked), its input at `position`,
// with `pair` of one positive scale and one zero point: the integers before the
// first move that changed their axis take `pair` (read_again), and the moves
// after it (or copies of them, where they are read elsewhere too) carry it.
// The moved integers, or nothing where `pair` is not such a pair.
std::optional<Operand> read_before_moves(const NodeFrame& frame, const Operand& x, size_t position,
                                         const py::dict& pair);

// The frame's quantized operator reads `x`, its input at `position`, integers of
// no scale that layers only moving them computed from their source, with `pair`
// of one scale and one zero point: the source and the moves take `pair`; where
// the source carries another, it is read again (read_again) and the moves, or
// copies of them where they are read elsewhere too, carry `pair` from there.
// A Concat of such integers (model inputs, their moves, known integers) read
// so has each piece carry `pair` too. The moved integers, or nothing where `x`
// is no such move or `pair` holds several values, but those of a
// DequantizeLinear reading Identities or MaxPools of a model input that keep
// the axis `pair` gives.
std::optional<Operand> read_raw_moves(const NodeFrame& frame, const Operand& x, size_t position,
                                      const py::dict& pair);

// The reading of the integers `tensor` holds, or that the layers moving or
// joining them give, imported first among those with one positive scale and
// one zero point of `datatype`, and that pair.
struct FirstPair {
  RawIntegers::PairReading reading;
  py::dict pair;
};
std::optional<FirstPair> first_pair_reading(const ONNXImporter& importer, const std::string& tensor,
                                            const py::handle& datatype);

// The integers of no scale `x` (a model input's, moved or joined) that the
// frame reads at its input `position` first carry the one positive scale and
// zero point of the reading of the same integers imported first among those
// with such a pair (first_pair_reading). True where that is another reading
// and they took its pair; the frame then reads them again. False where it is
// the frame's own, which labels them as it reads them, or where none reads
// them so.
bool carry_first_pair(const NodeFrame& frame, const Operand& x, size_t position);

// ValueError naming the frame's node where `x` is integers of no scale that
// layers moving or joining them computed: a reading that read_raw_moves does
// not take would label the result alone, not the integers it moves. `reading`
// says how the node reads them.
void refuse_unread_moves(const NodeFrame& frame, const Operand& x, const std::string& reading);

// How a reading refused by refuse_unread_moves reads: several scales, or
// through a Concat.
inline constexpr const char* kUnfollowedReading = "with several scales or through a Concat";

// The integers `labelled`, of no scale until now, took a scale and zero point:
// the layers already made that move or join the same integers take them too, and
// so do the integers those joins join with them (a known piece as a labelled
// copy), as every layer made after them carries them. Several scales move only
// through a layer that keeps the shape; ValueError naming the layer that moves
// them otherwise.
void carry_pair_through_raw(const ONNXImporter& importer, const Names& labelled);

// Whether the integers `name` can carry a scale and zero point a reader gives
// them: integers that carry one already (read again), known integers (a
// labelled copy), or a model input's, moved or joined with others that can.
bool takes_pair(const Graph& nodes, const std::string& name);

// The node that `name`, through the layers that only move integers of no scale,
// comes from: `name` itself where it is no such layer.
std::string raw_integers_source(const Graph& nodes, const std::string& name);

// ValueError with the line of a node still marked.
void refuse_changed_quant_axes(const Graph& nodes);

}  // namespace zk::onnx_reader
