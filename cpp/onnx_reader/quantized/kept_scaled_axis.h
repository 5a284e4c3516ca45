// Where a layer that moves or joins integers of no scale, made before a
// reading gave them several scales along an axis, leaves that axis: the layer
// then carries the scales as its handler does when made after the reading.
#pragma once

#include <cstdint>

#include "core/record.h"

namespace zk::onnx_reader {

// The axis of what `move` makes that holds axis `axis` of the integers
// `moved` it moves or joins, with every entry in place: where a Transpose
// puts it; the same axis through a Reshape to the same shape, a Pad, Slice or
// MaxPool that does not move along it, or a Concat along another axis. -1
// where the layer moves entries along it, or is another.
int64_t axis_after_move(const Record& move, const Record& moved, int64_t axis);

// The axis of the integers `moved` that `move` moves or joins that it leaves as axis `axis` of what it makes (axis_after_move backwards), or -1.
int64_t axis_before_move(const Record& move, const Record& moved, int64_t axis);

}  // namespace zk::onnx_reader
