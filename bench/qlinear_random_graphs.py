"""A campaign of random graphs of quantized integers: a QuantizeLinear, a chain of moves and QLinear
operators reading the integers with the pair they carry or another, and a DequantizeLinear, against
onnxruntime (through tests/onnx_reference.py: its exact integer products where the graph has any).

    .venv/bin/python bench/qlinear_random_graphs.py --seed 7301 [--graphs 400] [--jobs 2] [--timeout 60]
        [--equal-reads] [--ends] [--raw-inputs] [--integer-ends] [--output-dtype] [--orders N] [--dump FOLDER] [--quiet]
    .venv/bin/python bench/qlinear_random_graphs.py --seed 7301 --case 17       # one case, with its graph

Case i of seed S is drawn from the seed "S-i", so any case is rebuilt alone. A graph: a float input x
(4-D most often), QuantizeLinear (uint8 or int8; per tensor, or per axis on a random axis), 1-4 steps
among the moves (Identity, Reshape, Flatten, Transpose, Squeeze/Unsqueeze, MaxPool, Pad filled with
the zero point, Slice, Split, Gather, Concat with a requantized piece, a quantized constant or a raw
integer constant, Resize nearest) and the QLinear operators (QLinearConv, QLinearMatMul with a
constant or run-time B, QGemm, QLinearAdd, QLinearMul, QLinearConcat, QLinearAveragePool,
QLinearGlobalAveragePool, QLinearLeakyRelu, QLinearSigmoid), each reading its integers with the
pair they carry ("equal") or another (other scale, zero point or both; per tensor or per axis where
the operator takes it), then a DequantizeLinear (equal or other pair, per tensor or per axis). With
--equal-reads every reader but the final DequantizeLinear takes the pair its integers carry wherever
one fits (a per-tensor operator reading per-axis integers still takes another), which leaves the
faults of the moves, pools and joins. With --ends, half the graphs read the uint8 or int8 model input
itself (no QuantizeLinear: its integers carry no scale) through the moves and operators, and each
reader but the final DequantizeLinear takes, three times in ten, an extreme scale (0, negative, or
1e30 or 1e-38 times the carried one: ratios past float32), and so do, half the time, a
QLinearConv's weights of one scale per output channel in one channel or every other one (0 or
negative); the default graphs are unchanged. With
--raw-inputs every graph reads the uint8 or int8 model input itself (opset 14), and the steps also
draw from the other operators the ONNX reader handles, applied to integers of no scale (Relu; Add,
Sub, Mul, Div, Pow with a small integer constant; Clip, Sigmoid, Tanh, Exp, Log, Softmax,
LeakyRelu, AveragePool, GlobalAveragePool, MaxPool, Cast to their own type, Expand, a Concat with
the model input itself); three graphs in ten also read the model input directly with a DequantizeLinear of a pair
of its own, a second output. A step in ten there moves the integers by layers that give them back where
they were (two Transposes whose perms cancel, a Reshape and its way back, an Unsqueeze and its Squeeze)
or by one Identity or Transpose, the moved integers half the time a model output as they are, and one
QLinearAdd, QLinearMul or QLinearConcat reads them as both its operands with two other pairs. With --integer-ends the graphs of --raw-inputs start, four in ten, from
a QuantizeLinear instead (integers that carry a pair through the same operators), and half of them
end in the integers themselves as the model output (no final DequantizeLinear), three in ten with an
integer tensor of the chain as one more output; every output is checked (integers within one step).
With --output-dtype (opset 21), the first QuantizeLinear names its type in
output_dtype and, half the time, leaves its zero point out (a zero point of 0 of that type).

Outcomes: right; refused (the command's one line); "bad line" (a refusal naming a tensor that is not
in the model, such as one ending in _zq or holding post_nchw); wrong (another shape, or a number off
by more than one step of the final DequantizeLinear's scale, its own scale per element where it is
per axis; also shown as a share of the output's range); rounding (off by more than one step, but
every layer that holds an integer tensor of the model, reading onnxruntime's integers where its
operands hold them, gives onnxruntime's integers within one step: an integer rounded the other way,
amplified by a later operator); input
order (right when the square 4-D input is fed in the other order than the one guessed: its shape
does not say which order the file holds it in); unchecked, crash; invalid (onnxruntime does not run
the graph; not counted). Each non-right case prints its chain (what each step read), the
marks of the faults it may show, and its nodes with the small constants' values; --dump writes its
model and description into FOLDER. The counts follow, then the kinds of cases (outcome, marks, line
without names and numbers), then per mark the cases it is the only mark of. Every graph is also
converted with its nodes listed in --orders other valid orders (1 by default): the cases whose outcome or
refusal line differs there close the report ("orders differ").
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import json  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import graph_outcomes as outcomes  # noqa: E402
import random_onnx_graphs as moves  # noqa: E402
from onnx_cases import as_held, input_fed, input_value  # noqa: E402
from kfm_eval import dequantize, evaluated_layers, quantize  # noqa: E402
from onnx_node_suite import channels_last as onnx_layout, turned  # noqa: E402
from onnx_reference import reference_session  # noqa: E402

OUTCOMES = ["right", "refused", "bad line", "wrong", "rounding", "input order", "unchecked", "crash", "invalid"]
INTERNAL = ("_zq", "post_nchw")
REREAD = "DequantizeLinear reads another pair"


class Pair:
    """A scale and zero point: one value each (axis None) or one per index along an axis."""

    def __init__(self, scale, zero, axis=None):
        self.scale, self.zero, self.axis = np.asarray(scale, np.float32), np.asarray(zero), axis
        self.names = None

    def same(self, other):
        return other is not None and self.axis == other.axis and self.scale.shape == other.scale.shape and \
            np.array_equal(self.scale, other.scale) and np.array_equal(self.zero, other.zero)

    def per_index(self, size):
        """The pair as one scale and zero point per index of an axis of `size`."""
        if self.axis is None:
            return np.full(size, self.scale, np.float32), np.full(size, self.zero, self.zero.dtype)
        return self.scale, self.zero

    def taken(self, indices, axis):
        """The pair after the integers were taken at `indices` along `axis` (None: the axis is gone)."""
        if self.axis is None or self.axis != axis:
            return self
        picked = np.asarray(indices)
        if picked.ndim == 0:
            return Pair(self.scale[picked], self.zero[picked])
        return Pair(self.scale[picked], self.zero[picked], axis)

    def emitted(self, b, reuse=True):
        """The pair's scale and zero point tensors: the ones it was given before, or new ones."""
        held = {t.name for t in b.initializers}
        if self.names is None or not reuse or self.names[0] not in held:
            names = b.constant(self.scale), b.constant(self.zero)
            if self.names is None or self.names[0] not in held:
                self.names = names
            return names
        return self.names

    def shown(self):
        where = "tensor" if self.axis is None else "axis %d" % self.axis
        return "%s s=%s z=%s" % (where, shown(self.scale), self.zero.tolist())


def shown(values):
    """Floats as they were written (six digits)."""
    values = np.asarray(values)
    if values.dtype.kind != "f":
        return values.tolist()
    return float("%.6g" % values) if values.ndim == 0 else [float("%.6g" % v) for v in values.flat]


class Quantized:
    """Integers in the graph: their tensor, shape, type and the pair they carry (None where none does)."""

    def __init__(self, name, shape, dtype, pair):
        self.name, self.shape, self.dtype, self.pair = name, list(shape), dtype, pair


def scales(b, count=None):
    return np.round(b.rng.uniform(0.02, 0.12, count), 4).astype(np.float32)


def zeros(b, dtype, count=None):
    low, high = (100, 156) if dtype == np.uint8 else (-20, 21)
    return b.rng.integers(low, high, count).astype(dtype)


def some_axis(b, shape):
    """An axis to quantize along, one of more than one index where there is one."""
    wide = [axis for axis, size in enumerate(shape) if size > 1]
    return b.pick.choice(wide) if wide and b.pick.random() < 0.9 else b.pick.randrange(len(shape))


def random_pair(b, dtype, shape, axis=None):
    if axis is None:
        return Pair(scales(b), zeros(b, dtype))
    count = shape[axis]
    zero = zeros(b, dtype, count) if b.pick.random() < 0.5 else np.full(count, zeros(b, dtype), dtype)
    return Pair(scales(b, count), zero, axis)


def other_pair(b, pair, dtype):
    """A per-tensor pair that differs from `pair` in its scale, zero point or both, and how."""
    kind = b.pick.choice(["scale", "zero", "both"])
    scale, zero = pair.scale, pair.zero
    if kind != "zero":
        scale = np.float32(np.round(scale * b.pick.choice([0.5, 0.7, 1.4, 1.8]), 5))
    if kind != "scale":
        zero = (zero.astype(np.int32) + b.pick.choice([-17, -6, 9, 23])).astype(dtype)
    return Pair(scale, zero), "other " + kind


def carried(q):
    if q.pair is None:
        return "none"
    return "tensor" if q.pair.axis is None else "axis %d" % q.pair.axis


def reading(b, q, axes=()):
    """The pair a reader takes q's integers with, and how it differs from the pair they carry; `axes`
    are the axes the reader may read per axis (none: per tensor only)."""
    pair = q.pair
    if b.ends and b.pick.random() < 0.3:
        return extreme_pair(b, q)
    if pair is not None and (pair.axis is None or pair.axis in axes) and (b.pick.random() < 0.5 or b.equal_reads):
        return pair, "equal"
    if axes and b.pick.random() < 0.4:
        axis = some_axis(b, [q.shape[a] if a in axes else 0 for a in range(len(q.shape))])
        return random_pair(b, q.dtype, q.shape, axis), "per axis %d (carried %s)" % (axis, carried(q))
    if pair is None or pair.axis is not None:
        return random_pair(b, q.dtype, q.shape), "per tensor (carried %s)" % carried(q)
    return other_pair(b, pair, q.dtype)


# Scales at the ends of what onnxruntime runs: 0, negative, and ratios to the carried scale past float32.
EXTREMES = {"scale 0": lambda scale: 0.0, "negative scale": lambda scale: -scale,
            "ratio 1e30": lambda scale: scale * 1e30, "ratio 1e-38": lambda scale: scale * 1e-38}


def extreme_pair(b, q):
    """A per-tensor pair of an extreme scale (on the carried one, or a random one) for a reader of q."""
    kind = b.pick.choice(sorted(EXTREMES))
    base = random_pair(b, q.dtype, q.shape) if q.pair is None or q.pair.axis is not None else q.pair
    scale = np.float32(EXTREMES[kind](float(base.scale)))
    return Pair(scale, zeros(b, q.dtype)), "extreme %s (carried %s)" % (kind, carried(q))


def extreme_channel(b, w_scale):
    """Scales one per output channel with one channel's (or every other one's) 0 or negative, and its text."""
    kind = b.pick.choice(["scale 0", "negative scale"])
    every_other = b.pick.random() < 0.3
    channels = np.arange(len(w_scale))
    chosen = channels % 2 == 0 if every_other else channels == b.pick.randrange(len(w_scale))
    extreme = np.where(chosen, 0.0 if kind == "scale 0" else -w_scale, w_scale).astype(np.float32)
    return extreme, "extreme weight %s (%s)" % (kind, "every other channel" if every_other else "one channel")


def read(b, q, axes=()):
    """The three inputs of a reader of q, and the text of its reading."""
    pair, how = reading(b, q, axes)
    scale, zero = pair.emitted(b, reuse=b.pick.random() < 0.5)
    return [q.name, scale, zero], pair, how


def value(b, name):
    return next(numpy_helper.to_array(t) for t in b.initializers if t.name == name)


def output_pair(b, dtype, scale):
    # from an extreme reading (a scale of 0 or below, or a tiny one) a plain output scale: the readings
    # are what --ends looks at
    rounded = np.round(abs(scale), 5)
    return Pair(np.float32(rounded if rounded else 0.05), zeros(b, dtype))


# Moves: each takes the builder and the integers and gives the moved integers (or None where it does
# not fit); the pair they carry follows them.

def reshaped_pair(pair, old, new):
    """The pair of integers of shape `old` read as `new` (a Reshape, Flatten, Squeeze or Unsqueeze)."""
    if pair is None or pair.axis is None:
        return pair
    before = int(np.prod(old[:pair.axis]))
    for axis in range(len(new)):
        if int(np.prod(new[:axis])) == before and new[axis] == old[pair.axis]:
            return Pair(pair.scale, pair.zero, axis)
    if old[pair.axis] == 1:
        return Pair(pair.scale[0], pair.zero[0])
    return None


def moved_by(function):
    """A move of random_onnx_graphs that only reshapes."""
    def move(b, q):
        made = function(b, q.name, q.shape)
        if made is None:
            return None
        shape = b.shapes[made]
        return Quantized(made, shape, q.dtype, reshaped_pair(q.pair, q.shape, shape))
    move.__name__ = function.__name__
    return move


def identity(b, q):
    return Quantized(b.node("Identity", [q.name], q.shape), q.shape, q.dtype, q.pair)


def transpose(b, q):
    made = moves.transpose(b, q.name, q.shape)
    perm = list(helper.get_attribute_value(b.nodes[-1].attribute[0]))
    pair = q.pair
    if pair is not None and pair.axis is not None:
        pair = Pair(pair.scale, pair.zero, perm.index(pair.axis))
    return Quantized(made, b.shapes[made], q.dtype, pair)


def slice_(b, q):
    made = moves.slice_(b, q.name, q.shape)
    if made is None:
        return None
    start, end, axis, step = (int(value(b, name)[0]) for name in b.nodes[-1].input[1:])
    kept = np.arange(q.shape[axis])[start:end:step]
    return Quantized(made, b.shapes[made], q.dtype, q.pair and q.pair.taken(kept, axis))


def split(b, q):
    made = moves.split(b, q.name, q.shape)
    if made is None:
        return None
    node = b.nodes[-1]
    axis, first = node.attribute[0].i, int(value(b, node.input[1])[0])
    kept = np.arange(q.shape[axis])
    kept = kept[:first] if made == node.output[0] else kept[first:]
    return Quantized(made, b.shapes[made], q.dtype, q.pair and q.pair.taken(kept, axis))


def gather(b, q):
    made = moves.gather(b, q.name, q.shape)
    if made is None:
        return None
    node = b.nodes[-1]
    axis, indices = node.attribute[0].i, value(b, node.input[1])
    indices = np.where(indices < 0, indices + q.shape[axis], indices)
    pair = q.pair and q.pair.taken(indices, axis)
    if pair is not None and pair.axis is not None and pair.axis > axis and indices.ndim == 0:
        pair = Pair(pair.scale, pair.zero, pair.axis - 1)
    return Quantized(made, b.shapes[made], q.dtype, pair)


def unless_along(pair, axes):
    """The pair, or None where it is per axis along one of `axes` (the move mixes or widens them)."""
    return None if pair is not None and pair.axis in axes else pair


def max_pool(b, q):
    if len(q.shape) != 4 or min(q.shape[2:]) < 2:
        return None
    n, c, h, w = q.shape
    k, stride = b.pick.choice([2, 3]) if min(h, w) >= 3 else 2, b.pick.choice([1, 2])
    pad = b.pick.randint(0, k // 2)
    out = [n, c, (h + 2 * pad - k) // stride + 1, (w + 2 * pad - k) // stride + 1]
    made = b.node("MaxPool", [q.name], out, kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4)
    return Quantized(made, out, q.dtype, unless_along(q.pair, (2, 3)))


def pad(b, q):
    rank = len(q.shape)
    pads = [0] * (2 * rank)
    for axis in b.pick.sample(range(rank), b.pick.randint(1, min(2, rank))):
        pads[axis], pads[axis + rank] = b.pick.randint(0, 2), b.pick.randint(1, 2)
    out = [d + pads[i] + pads[i + rank] for i, d in enumerate(q.shape)]
    fill = q.pair.zero.flat[0] if q.pair is not None else zeros(b, q.dtype)
    made = b.node("Pad", [q.name, b.ints(pads), b.constant(np.asarray(fill, q.dtype))], out, mode="constant")
    widened = [axis for axis in range(rank) if pads[axis] or pads[axis + rank]]
    return Quantized(made, out, q.dtype, unless_along(q.pair, widened))


def resize(b, q):
    if len(q.shape) != 4:
        return None
    factor = b.pick.choice([2, 3])
    out = q.shape[:2] + [q.shape[2] * factor, q.shape[3] * factor]
    made = b.node("Resize", [q.name, "", b.constant(np.asarray([1, 1, factor, factor], np.float32))], out,
                  mode="nearest", coordinate_transformation_mode="asymmetric", nearest_mode="floor")
    pair = q.pair
    if pair is not None and pair.axis in (2, 3):
        pair = Pair(np.repeat(pair.scale, factor), np.repeat(pair.zero, factor), pair.axis)
    return Quantized(made, out, q.dtype, pair)


def joined_pair(first, second, axis, sizes):
    """The pair of two pieces joined along `axis`, where one describes them all."""
    if first is None or second is None:
        return None
    if first.same(second) and first.axis != axis:
        return first
    if first.axis in (None, axis) and second.axis in (None, axis):
        parts = [p.per_index(size) for p, size in zip((first, second), sizes)]
        return Pair(np.concatenate([p[0] for p in parts]), np.concatenate([p[1] for p in parts]), axis)
    return None


def piece(b, q, axis):
    """Integers of q's type and shape but along `axis`, to join to q, their pair and how they were made."""
    shape = list(q.shape)
    kind = b.pick.choice(["requantized", "quantized constant", "raw constant"])
    if kind == "requantized":
        inputs, read_pair, how = read(b, q, axes=list(range(len(shape))))
        floats = b.node("DequantizeLinear", inputs, shape, **axis_attribute(read_pair))
        kind = "requantized (read %s)" % how
    else:
        shape[axis] = b.pick.randint(1, 3)
    if kind == "raw constant":
        ints = b.rng.integers(np.iinfo(q.dtype).min, np.iinfo(q.dtype).max + 1, shape).astype(q.dtype)
        return b.constant(ints), shape, None, kind
    if kind == "quantized constant":
        floats = b.weights(shape, -3.0, 3.0)
    pair = pick_pair(b, q, shape)
    made = b.node("QuantizeLinear", [floats] + list(pair.emitted(b)), shape, **axis_attribute(pair))
    return made, shape, pair, "%s, %s" % (kind, describe_pair(pair, q.pair))


def axis_attribute(pair):
    return {} if pair.axis is None else {"axis": pair.axis}


def pick_pair(b, q, shape):
    """Equal to q's pair (where it fits `shape`), another per tensor, or per axis on any axis."""
    pair = q.pair
    kind = b.pick.randrange(3)
    if kind == 0 and pair is not None and (pair.axis is None or shape[pair.axis] == q.shape[pair.axis]):
        return pair
    if kind == 1 and pair is not None and pair.axis is None:
        return other_pair(b, pair, q.dtype)[0]
    return random_pair(b, q.dtype, shape, some_axis(b, shape) if b.pick.random() < 0.5 else None)


def describe_pair(pair, carried_pair):
    if pair is None:
        return "no pair"
    if carried_pair is not None and pair.same(carried_pair):
        return "equal pair"
    return "other pair, " + ("per tensor" if pair.axis is None else "per axis %d" % pair.axis)


def concat(b, q):
    axis = b.pick.randrange(len(q.shape))
    made, shape, pair, how = piece(b, q, axis)
    out = list(q.shape)
    out[axis] += shape[axis]
    first = b.pick.random() < 0.6
    pieces, sizes, pairs = ([q.name, made], [q.shape[axis], shape[axis]], [q.pair, pair]) if first else \
        ([made, q.name], [shape[axis], q.shape[axis]], [pair, q.pair])
    if pair is None:  # a raw constant's integers: read with whatever reads the joined ones
        pairs = [q.pair, q.pair if q.pair is not None and q.pair.axis != axis else None]
    joined = b.node("Concat", pieces, out, axis=b.pick.choice([axis, axis - len(out)]))
    b.tags[-1] += " along %d with %s%s" % (axis, how, "" if first else ", first")
    return Quantized(joined, out, q.dtype, joined_pair(pairs[0], pairs[1], axis, sizes))


# QLinear operators: each reads q with some pair and gives new integers with a pair of its own.

def qlinear_conv(b, q):
    if len(q.shape) != 4:
        return None
    n, c, h, w = q.shape
    inputs, pair, how = read(b, q)
    k = b.pick.choice([1, 3]) if min(h, w) >= 3 else 1
    group = c if c > 1 and b.pick.random() < 0.3 else 1
    out_c = c if group > 1 else b.pick.randint(1, 5)
    w_type = np.int8 if q.dtype == np.int8 or b.pick.random() < 0.5 else np.uint8
    w_zero = 0 if w_type == np.int8 else 128
    weights = (b.rng.integers(-40, 41, [out_c, c // group, k, k]) + w_zero).astype(w_type)
    per_channel = b.pick.random() < 0.5
    w_scale = scales(b, out_c) / 10 if per_channel else scales(b) / 10
    w_zeros = np.full(out_c, w_zero, w_type) if per_channel else np.asarray(w_zero, w_type)
    pad = b.pick.randint(0, k - 1)
    stride = b.pick.choice([1, 1, 2])
    out = [n, out_c, (h + 2 * pad - k) // stride + 1, (w + 2 * pad - k) // stride + 1]
    y = output_pair(b, q.dtype, float(pair.scale.max()) * float(w_scale.max()) * 10 * np.sqrt(k * k * c / group))
    if per_channel and b.ends and b.pick.random() < 0.5:
        w_scale, weights_how = extreme_channel(b, w_scale)
        b.tags[-1] += " w:" + weights_how
    operands = inputs + [b.constant(weights), b.constant(w_scale.astype(np.float32)), b.constant(w_zeros)] + \
        list(y.emitted(b))
    if b.pick.random() < 0.5:
        operands.append(b.constant(b.rng.integers(-300, 301, out_c).astype(np.int32)))
    made = b.node("QLinearConv", operands, out, kernel_shape=[k, k], pads=[pad] * 4, strides=[stride, stride],
                  group=group)
    b.tags[-1] += " x:%s" % how
    return Quantized(made, out, q.dtype, y)


def constant_b(b, dtype, k, units, axis):
    """Integers of a constant B [k, units] (or [units, k] with axis 0), per tensor or per column."""
    shape = [k, units] if axis == 1 else [units, k]
    zero = 0 if dtype == np.int8 else 128
    weights = (b.rng.integers(-40, 41, shape) + zero).astype(dtype)
    pair = Pair(scales(b, units) / 10, np.full(units, zero, dtype), axis) if b.pick.random() < 0.5 else \
        Pair(scales(b) / 10, np.asarray(zero, dtype))
    return b.constant(weights), pair


def qlinear_matmul(b, q):
    if len(q.shape) < 2:
        return None
    inputs, pair, how = read(b, q)
    rank, k = len(q.shape), q.shape[-1]
    if b.pick.random() < 0.5:
        units = b.pick.randint(1, 6)
        w_type = np.int8 if q.dtype == np.int8 or b.pick.random() < 0.5 else np.uint8
        weights, w_pair = constant_b(b, w_type, k, units, 1)
        b_inputs, b_how = [weights] + list(w_pair.emitted(b)), "constant B"
    else:
        turned = transpose_last(b, q)
        units = turned.shape[-1]
        # onnxruntime takes a per-column B of two dimensions only
        b_inputs, w_pair, b_how = read(b, turned, axes=[rank - 1] if rank == 2 else [])
        b_how = "run-time B:%s" % b_how
    out = q.shape[:-1] + [units]
    y = output_pair(b, q.dtype, float(pair.scale.max()) * float(w_pair.scale.max()) * 10 * np.sqrt(k))
    made = b.node("QLinearMatMul", inputs + b_inputs + list(y.emitted(b)), out)
    b.tags[-1] += " a:%s %s" % (how, b_how)
    return Quantized(made, out, q.dtype, y)


def transpose_last(b, q):
    """q with its last two axes swapped (a Transpose on the integers)."""
    rank = len(q.shape)
    perm = list(range(rank - 2)) + [rank - 1, rank - 2]
    shape = [q.shape[p] for p in perm]
    pair = q.pair
    if pair is not None and pair.axis is not None:
        pair = Pair(pair.scale, pair.zero, perm.index(pair.axis))
    return Quantized(b.node("Transpose", [q.name], shape, perm=perm), shape, q.dtype, pair)


def qgemm(b, q):
    if len(q.shape) != 2:
        return None
    inputs, pair, how = read(b, q)
    m, k = q.shape
    if b.pick.random() < 0.5:
        units, trans_b = b.pick.randint(1, 6), b.pick.randint(0, 1)
        w_type = np.int8 if q.dtype == np.int8 or b.pick.random() < 0.5 else np.uint8
        weights, w_pair = constant_b(b, w_type, k, units, 0 if trans_b else 1)
        b_inputs, b_how = [weights] + list(w_pair.emitted(b)), "constant B"
    else:
        units, trans_b = m, 1
        b_inputs, w_pair, b_how = read(b, q, axes=[0])
        b_how = "run-time B:%s" % b_how
    alpha = b.pick.choice([1.0, 1.0, 0.5])
    y = output_pair(b, q.dtype, float(pair.scale.max()) * float(w_pair.scale.max()) * 10 * np.sqrt(k) * alpha)
    bias = b.constant(b.rng.integers(-300, 301, units).astype(np.int32)) if b.pick.random() < 0.5 else ""
    out = [m, units]
    made = b.node("QGemm", inputs + b_inputs + [bias] + list(y.emitted(b)), out, domain="com.microsoft",
                  transB=trans_b, alpha=alpha)
    b.tags[-1] += " a:%s %s transB=%d" % (how, b_how, trans_b)
    return Quantized(made, out, q.dtype, y)


def second_operand(b, q, shape):
    """The second integers of a binary QLinear operator: q read again, or a constant (of `shape`)."""
    if b.pick.random() < 0.6:
        inputs, pair, how = read(b, q)
        return inputs, pair, "b:%s" % how
    ints = (zeros(b, q.dtype, shape).astype(np.int32) + b.rng.integers(-30, 31, shape)).astype(q.dtype)
    pair = random_pair(b, q.dtype, shape)
    return [b.constant(ints)] + list(pair.emitted(b)), pair, "b:constant %s" % list(shape)


def qlinear_binary(op):
    def binary(b, q):
        inputs, pair, how = read(b, q)
        tail = [d if b.pick.random() < 0.5 else 1 for d in q.shape[b.pick.randrange(len(q.shape)):]]
        other, other_pair_, other_how = second_operand(b, q, tail)
        if op == "QLinearAdd":
            scale = float(pair.scale.max() + other_pair_.scale.max())
        else:
            scale = float(pair.scale.max() * other_pair_.scale.max()) * 8
        y = output_pair(b, q.dtype, scale * 1.5)
        operands = inputs + other if b.pick.random() < 0.7 else other + inputs
        made = b.node(op, operands + list(y.emitted(b)), q.shape, domain="com.microsoft")
        b.tags[-1] += " a:%s %s" % (how, other_how)
        return Quantized(made, q.shape, q.dtype, y)
    binary.__name__ = op
    return binary


def qlinear_concat(b, q):
    axis = b.pick.randrange(len(q.shape))
    inputs, pair, how = read(b, q)
    if b.pick.random() < 0.6:
        other, _, other_how = read(b, q)
        size = q.shape[axis]
    else:
        size = b.pick.randint(1, 3)
        shape = q.shape[:axis] + [size] + q.shape[axis + 1:]
        ints = (zeros(b, q.dtype, shape).astype(np.int32) + b.rng.integers(-30, 31, shape)).astype(q.dtype)
        other_pair_ = random_pair(b, q.dtype, shape)
        other, other_how = [b.constant(ints)] + list(other_pair_.emitted(b)), "constant"
    y = output_pair(b, q.dtype, float(pair.scale.max()) * b.pick.choice([1.0, 1.3]))
    out = list(q.shape)
    out[axis] += size
    operands = inputs + other if b.pick.random() < 0.6 else other + inputs
    made = b.node("QLinearConcat", list(y.emitted(b)) + operands, out, domain="com.microsoft",
                  axis=b.pick.choice([axis, axis - len(out)]))
    b.tags[-1] += " along %d a:%s b:%s" % (axis, how, other_how)
    return Quantized(made, out, q.dtype, y)


def qlinear_average_pool(b, q):
    if len(q.shape) != 4:
        return None
    last = b.pick.randint(0, 1)
    spatial = q.shape[1:3] if last else q.shape[2:]
    if min(spatial) < 2:
        return None
    inputs, pair, how = read(b, q)
    kernel = [b.pick.randint(1, min(3, d)) for d in spatial]
    strides = [b.pick.randint(1, 3) for _ in spatial]
    pads = [b.pick.randint(0, k // 2) for k in kernel] * 2
    made_spatial = [(d + pads[i] + pads[i + 2] - kernel[i]) // strides[i] + 1 for i, d in enumerate(spatial)]
    out = [q.shape[0]] + made_spatial + [q.shape[3]] if last else q.shape[:2] + made_spatial
    y = output_pair(b, q.dtype, float(pair.scale.max()) * b.pick.choice([0.8, 1.0, 1.2]))
    include = b.pick.randint(0, 1)
    made = b.node("QLinearAveragePool", inputs + list(y.emitted(b)), out, domain="com.microsoft",
                  kernel_shape=kernel, strides=strides, pads=pads, count_include_pad=include, channels_last=last)
    b.tags[-1] += " channels_last=%d count_include_pad=%d x:%s" % (last, include, how)
    return Quantized(made, out, q.dtype, y)


def qlinear_global_average_pool(b, q):
    if len(q.shape) != 4:
        return None
    last = b.pick.randint(0, 1)
    inputs, pair, how = read(b, q)
    out = [q.shape[0], 1, 1, q.shape[3]] if last else q.shape[:2] + [1, 1]
    y = output_pair(b, q.dtype, float(pair.scale.max()) * b.pick.choice([0.5, 1.0]))
    made = b.node("QLinearGlobalAveragePool", inputs + list(y.emitted(b)), out, domain="com.microsoft",
                  channels_last=last)
    b.tags[-1] += " channels_last=%d x:%s" % (last, how)
    return Quantized(made, out, q.dtype, y)


def qlinear_unary(op):
    def unary(b, q):
        inputs, pair, how = read(b, q)
        if op == "QLinearSigmoid":
            y = Pair(np.float32(1 / 256), np.asarray(0 if q.dtype == np.uint8 else -128, q.dtype))
            attributes = {}
        else:
            y = output_pair(b, q.dtype, float(pair.scale.max()) * b.pick.choice([0.7, 1.0, 1.3]))
            attributes = {"alpha": b.pick.choice([0.1, 0.3, 1.5])}
        made = b.node(op, inputs + list(y.emitted(b)), q.shape, domain="com.microsoft", **attributes)
        b.tags[-1] += " x:%s" % how
        return Quantized(made, q.shape, q.dtype, y)
    unary.__name__ = op
    return unary


# Operators outside the QLinear family that read integers of no scale: onnxruntime computes from the
# integers themselves (where it runs them on integers at all).

def integer_operator(op, second=None, **attributes):
    """`op` of the integers, and of a constant of their type drawn by `second` where it takes two."""
    def step(b, q):
        if q.pair is not None:
            return None
        operands = [q.name] if second is None else [q.name, b.constant(second(b, q.dtype))]
        return Quantized(b.node(op, operands, q.shape, **attributes), q.shape, q.dtype, None)
    step.__name__ = op
    return step


def small_integers(low, high):
    return lambda b, dtype: b.rng.integers(low, high + 1, [1]).astype(dtype)


def pooled_integers(op, **attributes):
    def step(b, q):
        if q.pair is not None or len(q.shape) != 4 or min(q.shape[2:]) < 2:
            return None
        out = q.shape[:2] + ([1, 1] if op.startswith("Global") else [q.shape[2] - 1, q.shape[3] - 1])
        return Quantized(b.node(op, [q.name], out, **attributes), out, q.dtype, None)
    step.__name__ = op
    return step


def clip(b, q):
    if q.pair is not None:
        return None
    info = np.iinfo(q.dtype)
    bounds = [b.constant(np.asarray(info.min + 20, q.dtype)), b.constant(np.asarray(info.max - 30, q.dtype))]
    return Quantized(b.node("Clip", [q.name] + bounds, q.shape), q.shape, q.dtype, None)


def cast(b, q):
    return Quantized(b.node("Cast", [q.name], q.shape, to=TensorProto.UINT8 if q.dtype == np.uint8 else TensorProto.INT8),
                     q.shape, q.dtype, q.pair)


def expand(b, q):
    if q.shape[0] != 1:
        return None
    out = [b.pick.choice([2, 3])] + q.shape[1:]
    return Quantized(b.node("Expand", [q.name, b.ints(out)], out), out, q.dtype, q.pair)


def joined_with_input(b, q):
    """q joined with the model input x (itself, or another layer's integers of its shape)."""
    if q.shape != b.shapes["x"] or b.pick.random() < 0.3 and q.name != "x":
        return None
    axis = b.pick.randrange(len(q.shape))
    out = list(q.shape)
    out[axis] *= 2
    pieces = [q.name, "x"] if b.pick.random() < 0.5 else ["x", q.name]
    b.tags[-1] += " along %d" % axis
    return Quantized(b.node("Concat", pieces, out, axis=axis), out, q.dtype, None if q.pair is None else
                     joined_pair(q.pair, None, axis, [q.shape[axis]] * 2))


def moved_and_back(b, q):
    """q moved by layers that give its integers back where they were, most often: two Transposes whose
    perms cancel, a Reshape and its way back, an Unsqueeze and its Squeeze; or by one Identity or one
    Transpose. The moved integers and how they were moved."""
    kinds = ["two transposes", "two transposes", "reshape and back", "unsqueeze and squeeze", "identity",
             "one transpose"]
    if q.pair is not None and q.pair.axis is not None:
        kinds = ["two transposes", "identity", "one transpose"]  # a flat shape has no axis for the pair
    kind = b.pick.choice(kinds)
    if kind == "one transpose":
        return transpose(b, q), kind
    if kind == "identity":
        return identity(b, q), kind
    if kind == "two transposes":
        perm = list(range(len(q.shape)))
        b.pick.shuffle(perm)
        there = b.node("Transpose", [q.name], [q.shape[p] for p in perm], perm=perm)
        back = b.node("Transpose", [there], q.shape, perm=[int(p) for p in np.argsort(perm)])
        return Quantized(back, q.shape, q.dtype, q.pair), "%s %s" % (kind, perm)
    if kind == "reshape and back":
        there = b.node("Reshape", [q.name, b.ints([-1])], [int(np.prod(q.shape))])
        back = b.node("Reshape", [there, b.ints(q.shape)], q.shape)
    else:
        there = b.node("Unsqueeze", [q.name, b.ints([0])], [1] + q.shape)
        back = b.node("Squeeze", [there, b.ints([0])], q.shape)
    return Quantized(back, q.shape, q.dtype, q.pair), kind


def two_other_pairs(b, q):
    """Two per-tensor pairs a reader takes q's integers with, the second another than the first."""
    first, how = reading(b, q)
    for _ in range(5):
        second, second_how = other_pair(b, first, q.dtype)
        if not second.same(first):
            break
    return first, second, "%s, then %s" % (how, second_how)


def read_as_two_operands(b, q):
    """q moved (by layers that cancel, most often) and read by one QLinearAdd, QLinearMul or QLinearConcat
    as both its operands, with two other pairs; half the time the moved integers are a model output too."""
    moved, how = moved_and_back(b, q)
    if b.pick.random() < 0.5:
        b.integer_outputs.append(moved.name)
        how += ", a model output"
    op = b.pick.choice(["QLinearAdd", "QLinearMul", "QLinearConcat"])
    first, second, read_how = two_other_pairs(b, moved)
    operands = [moved.name, *first.emitted(b, reuse=False), moved.name, *second.emitted(b, reuse=False)]
    out = list(moved.shape)
    if op == "QLinearConcat":
        axis = b.pick.randrange(len(out))
        out[axis] *= 2
        y = output_pair(b, q.dtype, float(max(abs(first.scale), abs(second.scale))))
        made = b.node(op, list(y.emitted(b)) + operands, out, domain="com.microsoft", axis=axis)
    else:
        scale = abs(first.scale) + abs(second.scale) if op == "QLinearAdd" else abs(first.scale * second.scale) * 8
        y = output_pair(b, q.dtype, float(scale) * 1.5)
        made = b.node(op, operands + list(y.emitted(b)), out, domain="com.microsoft")
    b.tags[-1] += " reads %s as both operands (%s): %s" % (moved.name, how, read_how)
    return Quantized(made, out, q.dtype, y)


INTEGER_OPERATORS = [integer_operator("Relu"), integer_operator("Add", small_integers(1, 20)),
                     integer_operator("Sub", small_integers(1, 20)), integer_operator("Mul", small_integers(2, 3)),
                     integer_operator("Div", small_integers(2, 5)), clip, integer_operator("Sigmoid"),
                     integer_operator("Tanh"), integer_operator("Exp"), integer_operator("Log"),
                     integer_operator("Softmax"), integer_operator("LeakyRelu"),
                     integer_operator("Pow", small_integers(2, 2)),
                     pooled_integers("AveragePool", kernel_shape=[2, 2]), pooled_integers("GlobalAveragePool"),
                     pooled_integers("MaxPool", kernel_shape=[2, 2]), cast, expand, joined_with_input]

MOVES = [identity, moved_by(moves.reshape), moved_by(moves.flatten), transpose,
         moved_by(moves.squeeze_unsqueeze), max_pool, pad, slice_, split, gather, concat, resize]
OPERATORS = [qlinear_conv, qlinear_matmul, qgemm, qlinear_binary("QLinearAdd"), qlinear_binary("QLinearMul"),
             qlinear_concat, qlinear_average_pool, qlinear_global_average_pool, qlinear_unary("QLinearLeakyRelu"),
             qlinear_unary("QLinearSigmoid")]


def input_shape(pick):
    rank = pick.choice([2, 3, 4, 4, 4])
    if rank == 4:
        return [1, pick.randint(1, 5), pick.randint(2, 7), pick.randint(2, 7)]
    return [pick.choice([1, 2])] + [pick.randint(2, 8) for _ in range(rank - 1)]


def marks(tags):
    """What the chain holds of the faults looked for: an operator reading other parameters than its
    integers carry, a channels-last average pool, a Concat of pieces along other axes or of raw
    integers, per-axis integers through a move, a final DequantizeLinear reading another pair."""
    found = set()
    for tag in tags:
        op = tag.split()[0]
        extreme = re.search(r"extreme (.+?) \(", tag)
        if extreme:
            found.add("reads with an extreme %s" % extreme.group(1))
        if "as both operands" in tag:
            found.add("%s reads one tensor as both operands with two pairs" % op)
        if "[none]" in tag and op != "DequantizeLinear":
            found.add("model input integers through %s" % op)
        read_other = re.search(r":(other|per (tensor|axis))", tag)
        if op.startswith("QLinear") or op == "QGemm":
            if read_other:
                found.add("%s reads another pair" % op)
            if op == "QLinearAveragePool" and "channels_last=1" in tag:
                found.add("channels-last QLinearAveragePool")
        elif op == "DequantizeLinear":
            if not tag.endswith("equal"):
                found.add(REREAD)
        elif op != "QuantizeLinear":
            if re.search(r"\(axis \d+ (lost|->)", tag):
                found.add("per-axis integers through %s" % op)
            if op == "Concat" and ("raw constant" in tag or "per axis" in tag or "carried axis" in tag):
                found.add("Concat of raw integers or along other axes")
    return sorted(found)


def axis_moved(q, made):
    """What a move did to the axis of per-axis integers, where it changed it or its indices."""
    before, after = q.pair, made.pair
    if before is None or before.axis is None or (after is not None and after.axis == before.axis and
                                                  after.scale.shape == before.scale.shape):
        return ""
    if after is None:
        return " (axis %d lost)" % before.axis
    return " (axis %d -> %s)" % (before.axis, "tensor" if after.axis is None else
                                 "axis %d of %d" % (after.axis, after.scale.size))


def side_reading(b, q):
    """A DequantizeLinear of the model input itself, with a pair of its own, for a second output, and
    that pair."""
    pair = random_pair(b, q.dtype, q.shape)
    made = b.node("DequantizeLinear", ["x"] + list(pair.emitted(b)), q.shape)
    b.tags.append("DequantizeLinear [none] of x %s, a second output" % pair.shown())
    return made, pair


# An integer output is checked in steps of one integer.
INTEGER_STEP = Pair(np.float32(1), np.int64(0))


def tensor_type(dtype):
    return TensorProto.UINT8 if dtype == np.uint8 else TensorProto.INT8


def graph(seed, equal_reads=False, ends=False, raw_inputs=False, output_dtype=False, integer_ends=False):
    """The model of `seed`, its chain (one line per step, with the pairs read) and the pair each
    output is checked in; with `equal_reads` every reader but the last DequantizeLinear takes the pair
    its integers carry wherever one fits; with `raw_inputs` the model input's own integers go through
    every operator the ONNX reader handles on integers, and may be read directly for a second output;
    with `integer_ends` also integers of a QuantizeLinear, and the integers may be the outputs."""
    b = moves.Builder(seed)
    b.tags, b.equal_reads, b.ends, b.integer_outputs = [], equal_reads, ends, []
    shape = input_shape(b.pick)
    b.shapes["x"] = list(shape)
    dtype = b.pick.choice([np.uint8, np.int8])
    input_type = TensorProto.FLOAT
    side = None
    raw_inputs = raw_inputs or integer_ends
    if raw_inputs and not (integer_ends and b.pick.random() < 0.4):
        input_type = TensorProto.UINT8 if dtype == np.uint8 else TensorProto.INT8
        q = Quantized("x", shape, dtype, None)
        b.tags.append("model input %s" % ("uint8" if dtype == np.uint8 else "int8"))
        if b.pick.random() < 0.3:
            side = side_reading(b, q)
    elif ends and b.pick.random() < 0.5:
        # the model input's own integers, of no scale, read through folds and moves
        input_type = TensorProto.UINT8 if dtype == np.uint8 else TensorProto.INT8
        q = Quantized("x", shape, dtype, None)
        b.tags.append("model input %s" % ("uint8" if dtype == np.uint8 else "int8"))
    else:
        axis = some_axis(b, shape) if b.pick.random() < 0.4 else None
        pair = random_pair(b, dtype, shape, axis)
        attributes = axis_attribute(pair)
        without_zero = output_dtype and b.pick.random() < 0.5
        if output_dtype:
            attributes["output_dtype"] = helper.np_dtype_to_tensor_dtype(np.dtype(dtype))
        if without_zero:
            pair.zero = np.zeros_like(pair.zero)
        parameters = list(pair.emitted(b))[:1 if without_zero else 2]
        q = Quantized(b.node("QuantizeLinear", ["x"] + parameters, shape, **attributes), shape, dtype, pair)
        named = " output_dtype" * output_dtype + " without zero point" * without_zero
        b.tags.append("QuantizeLinear %s %s%s" % ("uint8" if dtype == np.uint8 else "int8", pair.shown(), named))
    for _ in range(b.pick.randint(1, 4)):
        for _ in range(20):
            draw = b.pick.random()
            if raw_inputs and b.pick.random() < 0.1:
                step = read_as_two_operands
            elif raw_inputs and draw < 0.35:
                step = b.pick.choice(INTEGER_OPERATORS)
            else:
                step = b.pick.choice(MOVES) if draw < 0.45 or raw_inputs and draw < 0.65 else b.pick.choice(OPERATORS)
            b.tags.append("%s [%s]" % (step.__name__.replace("qlinear_", "QLinear").replace("_", ""), carried(q)))
            mark = len(b.nodes), len(b.initializers)
            made = step(b, q)
            if made is not None and max(made.shape) <= 64 and int(np.prod(made.shape)) <= 20000:
                b.tags[-1] = "%s %s%s" % (b.nodes[-1].op_type, b.tags[-1].split(" ", 1)[1], axis_moved(q, made))
                q = made
                break
            del b.nodes[mark[0]:], b.initializers[mark[1]:]
            b.tags.pop()
    axes = list(range(len(q.shape)))
    b.equal_reads = b.ends = False
    if integer_ends and q.name != "x" and b.pick.random() < 0.5:
        outputs = [helper.make_tensor_value_info(q.name, tensor_type(q.dtype), q.shape)]
        pairs = [INTEGER_STEP]
        b.tags.append("model output [%s]" % carried(q))
    else:
        inputs, pair, how = read(b, q, axes)
        out = b.node("DequantizeLinear", inputs, q.shape, **axis_attribute(pair))
        b.tags.append("DequantizeLinear [%s] %s" % (carried(q), how))
        outputs, pairs = [helper.make_tensor_value_info(out, TensorProto.FLOAT, q.shape)], [pair]
    if side is not None:
        outputs.append(helper.make_tensor_value_info(side[0], TensorProto.FLOAT, shape))
        pairs.append(side[1])
    for name in b.integer_outputs:
        if name not in {o.name for o in outputs}:
            outputs.append(helper.make_tensor_value_info(name, tensor_type(dtype), None))
            pairs.append(INTEGER_STEP)
    chain = [n.output[0] for n in b.nodes[:-1] if n.op_type not in ("DequantizeLinear", "Shape")]
    if integer_ends and chain and b.pick.random() < 0.3:
        kept = b.pick.choice(chain)
        if kept not in {o.name for o in outputs}:
            outputs.append(helper.make_tensor_value_info(kept, tensor_type(dtype), None))
            pairs.append(INTEGER_STEP)
            b.tags.append("%s also a model output" % kept)
    # integer Relu, Add, Sub, Mul and Div run from opset 14
    opset = 21 if output_dtype else 14 if raw_inputs else moves.OPSET
    model = helper.make_model(
        helper.make_graph(b.nodes, "q%s" % seed, [helper.make_tensor_value_info("x", input_type, shape)], outputs,
                          b.initializers),
        opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 10 if output_dtype else 8
    return model, b.tags, pairs


def description(model, tags):
    """The chain, then the nodes, then the values of the small constants (scales, zero points)."""
    small = ["%s=%s" % (t.name, shown(numpy_helper.to_array(t))) for t in model.graph.initializer
             if np.prod(t.dims) <= 8 and t.data_type != TensorProto.INT64]
    return ["chain: " + " -> ".join(tags)] + moves.description(model) + ["values: " + ", ".join(small)]


def model_names(model):
    names = {"x"} | {t.name for t in model.graph.initializer}
    for node in model.graph.node:
        names.update(node.input)
        names.update(node.output)
        names.add(node.name)
    return names - {""}


def internal_names(line, model):
    """Names in a refusal's line that are no tensor or node of the model, but made from one."""
    names = model_names(model)
    tokens = set(re.findall(r"[A-Za-z_][\w.:/-]*", line))
    return sorted(t for t in tokens if t not in names and (any(m in t for m in INTERNAL) or
                                                           any(t.startswith(n + "_") for n in names)))


def steps_off(actual, expected, pair, layout):
    """The largest difference in steps of the final scale (per element), and as a share of the range."""
    scale = pair.scale if pair.axis is None else \
        pair.scale.reshape([-1 if i == pair.axis else 1 for i in range(expected.ndim)])
    step = layout(np.broadcast_to(scale, expected.shape).astype(np.float64))
    wanted = layout(np.asarray(expected, np.float64))
    off = np.abs(np.asarray(actual, np.float64) - wanted)
    # the range, or the largest magnitude of an output whose values are all one
    spread = float(wanted.max() - wanted.min() or np.abs(wanted).max()) if wanted.size else 0.0
    return float((off / step).max()) if off.size else 0.0, float(off.max() / spread) if spread else float("inf")


def case_input(model, seed):
    """The input of a case: random floats, or integers of the model input's type."""
    x = input_value(model, seed)
    kind = model.graph.input[0].type.tensor_type.elem_type
    if kind == TensorProto.FLOAT:
        return x
    dtype = np.uint8 if kind == TensorProto.UINT8 else np.int8
    info = np.iinfo(dtype)
    return np.clip(np.round(x * 40 + (info.min + info.max) / 2), info.min, info.max).astype(dtype)


def reference_outputs(model, x):
    """Every output of the model, by name."""
    session = reference_session(model)
    return dict(zip([output.name for output in model.graph.output], session.run(None, {"x": x})))


def qlinear_case(task):
    seed = task["seed"]
    model, tags, pairs = graph(seed, **task["mode"])
    x = case_input(model, seed)
    result = {"tags": tags, "marks": marks(tags)}
    model = outcomes.ordered(model, task)
    if model is None:
        return dict(result, **outcomes.ONE_ORDER)
    every = outcomes.reference(reference_outputs, model, x)
    if "outcome" in every:
        return dict(result, **every)
    path = Path(task["folder"]) / ("%s.onnx" % seed)
    path.write_bytes(model.SerializeToString())
    made = outcomes.converted_or_outcome(path, onnx_options={"input_format": "none", "default_shape": None})
    path.unlink()
    if isinstance(made, dict):
        internal = internal_names(made.get("line", ""), model)
        if internal:
            made = dict(made, outcome="bad line", detail="names %s: %s" % (" ".join(internal), made["detail"]))
        return dict(result, **made)
    kfm, imported, outputs = made
    actual = outcomes.evaluated(kfm, {"x": input_fed(model, x, imported)})
    if "outcome" in actual:
        return dict(result, **actual)
    worst = None
    for given, name, pair in zip(model.graph.output, outputs, pairs):
        name = given.name if name == "x" else name
        if name not in actual:
            return dict(result, outcome="wrong", detail="output %s is not an output of the file" % name)
        expected = every[given.name]
        record = imported.nodes[name]
        layout = lambda value: onnx_layout(as_held(value, record), record, turned(model, name))  # noqa: E731
        held = np.float32(actual[name])
        if held.shape != layout(expected).shape:
            return dict(result, outcome="wrong", detail="%s: shape %s, expected %s" % (
                name, list(held.shape), list(layout(expected).shape)))
        steps, share = steps_off(held, expected, pair, layout)
        if worst is None or steps > worst[0]:
            worst = steps, share, name, pair, given.name
    steps, share, name, pair, given = worst
    if steps > 1 + 1e-3:
        return dict(result, **off_by_steps(model, x, kfm, imported, name, pair, steps, share, given))
    return dict(result, outcome="right", steps=steps)


def off_by_steps(model, x, kfm, imported, name, pair, steps, share, given):
    """The outcome of an output off by more than one step: wrong, rounding (each layer of an integer
    tensor within one step where it reads onnxruntime's integers) or input order (right with a square
    input fed the other way)."""
    detail = "off by %.1f steps (%.3f of the output's range) at output %s" % (steps, share, given)
    fed = input_fed(model, x, imported)
    if x.ndim == 4 and x.shape == fed.shape:
        other = x if fed is not x else outcomes.channels_last(x)
        actual = outcomes.evaluated(kfm, {"x": other})
        record = imported.nodes[name]
        layout = lambda value: onnx_layout(as_held(value, record), record, turned(model, name))  # noqa: E731
        expected = reference_outputs(model, x)[given]
        if name in actual and np.shape(actual[name]) == layout(expected).shape and \
                steps_off(np.float32(actual[name]), expected, pair, layout)[0] <= 1 + 1e-3:
            return dict(outcome="input order", steps=steps, share=share,
                        detail=detail + "; right with the square input fed in the other order")
    worst = worst_intermediate(model, x, kfm, imported, fed)
    if worst is not None and worst[0] <= 1:
        return dict(outcome="rounding", steps=steps, share=share,
                    detail=detail + "; each layer within one step reading onnxruntime's integers (%s off by %d)"
                    % worst[::-1])
    return dict(outcome="wrong", steps=steps, share=share,
                detail=detail + ("" if worst is None else "; %s off by %d reading onnxruntime's integers"
                                 % worst[::-1]))


# The input of a node's output zero point, which gives its output's type.
OUTPUT_ZERO = {"QuantizeLinear": 2, "QLinearConv": 7, "QLinearMatMul": 7, "QGemm": 8, "QLinearAdd": 7,
               "QLinearMul": 7, "QLinearConcat": 1, "QLinearAveragePool": 4, "QLinearGlobalAveragePool": 4,
               "QLinearLeakyRelu": 4, "QLinearSigmoid": 4}


def every_tensor(model):
    """The model with every node's output an output of the graph, typed as its node gives it."""
    types = {t.name: t.data_type for t in model.graph.initializer}
    types["x"] = model.graph.input[0].type.tensor_type.elem_type
    exposed = onnx.ModelProto()
    exposed.CopyFrom(model)
    given = {output.name for output in model.graph.output}
    for node in model.graph.node:
        given_type = [a.i for a in node.attribute if a.name == "output_dtype" and a.i]
        if node.op_type == "DequantizeLinear":
            kind = TensorProto.FLOAT
        elif given_type:
            kind = given_type[0]
        elif node.op_type == "QuantizeLinear" and len(node.input) <= 2:
            kind = TensorProto.UINT8
        elif node.op_type in OUTPUT_ZERO:
            kind = types[node.input[OUTPUT_ZERO[node.op_type]]]
        else:
            kind = types[node.input[0]]
        for output in node.output:
            types[output] = kind
            if output not in given:
                exposed.graph.output.append(helper.make_tensor_value_info(output, kind, None))
    return exposed


def worst_intermediate(model, x, kfm, imported, fed):
    """The largest difference (in integers) between a layer of the file and onnxruntime's integer tensor
    of its name, each layer reading onnxruntime's integers where its operands hold them, and that
    tensor; None where none compares."""
    exposed = every_tensor(model)
    session = reference_session(exposed)
    names = [output.name for output in exposed.graph.output]
    reference = dict(zip(names, session.run(None, {"x": x})))
    worst = []

    def given(layer, value):
        wanted = reference.get(layer.name)
        if wanted is None or not layer.quantized or not np.issubdtype(wanted.dtype, np.integer) or \
                layer.name not in imported.nodes:
            return value
        record = imported.nodes[layer.name]
        wanted = onnx_layout(as_held(wanted, record), record, turned(model, layer.name))
        if np.shape(value) != wanted.shape:
            return value
        off = int(np.abs(quantize(layer, value) - wanted.astype(np.float64)).max()) if wanted.size else 0
        worst.append((off, layer.name))
        return dequantize(layer, wanted)

    evaluated_layers(kfm, {"x": fed}, given)
    return max(worst) if worst else None


def shown_case(seed, result, mode):
    model, tags, _ = graph(seed, **mode)
    lines = ["%s %s: %s" % (seed, result["outcome"], result.get("detail", ""))]
    if result.get("marks"):
        lines.append("  marks: " + "; ".join(result["marks"]))
    return lines + ["  " + line for line in description(model, tags)]


def dumped(folder, seed, result, mode):
    model, tags, _ = graph(seed, **mode)
    target = Path(folder)
    target.mkdir(parents=True, exist_ok=True)
    onnx.save(model, str(target / ("%s.onnx" % seed)))
    (target / ("%s.txt" % seed)).write_text("\n".join(shown_case(seed, result, mode)) + "\n" +
                                            json.dumps({k: v for k, v in result.items() if k != "tags"}) + "\n")


def causes(result):
    """The marks a case may owe its outcome to: a final DequantizeLinear reading another pair (which
    reads exactly) only where nothing else is marked."""
    found = [mark for mark in result.get("marks", []) if mark != REREAD]
    return found or result.get("marks") or ["no mark"]


def kind_of(result):
    """A case's kind: its outcome, causes and its line or difference without names and numbers."""
    detail = re.sub(r"\d+(\.\d+)?(e-?\d+)?", "N", re.sub(r"\b[tc]\d+\w*", "T", result.get("detail", "")))
    if result["outcome"] == "wrong" and detail.startswith("off by"):
        # an intermediate integer rounded the other way, carried through a product, stays this small
        near = result["steps"] <= 3 and result["share"] < 0.05
        detail = "off by at most 3 steps, under 0.05 of the range" if near else "off by steps"
    return result["outcome"], " + ".join(causes(result)), detail[:140]


def by_cause(results):
    """Per outcome and cause: the cases it is the only cause of, and all it is marked in."""
    alone, marked = collections.defaultdict(list), collections.Counter()
    for seed, result in results.items():
        if result["outcome"] in ("right", "invalid"):
            continue
        found = causes(result)
        for mark in found:
            marked[(result["outcome"], mark)] += 1
        if len(found) == 1:
            alone[(result["outcome"], found[0])].append(seed)
    for outcome, mark in sorted(marked, key=lambda key: (key[0], -len(alone[key]), -marked[key])):
        cases = alone[(outcome, mark)]
        print("    %-9s %-52s alone %3d of %3d  (cases %s)" % (outcome, mark, len(cases), marked[(outcome, mark)],
                                                              " ".join(cases[:3])))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=400)
    parser.add_argument("--case", type=int, help="run this one case of the seed")
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--dump", help="a folder for the model and description of every non-right case")
    parser.add_argument("--equal-reads", action="store_true",
                        help="QLinear operators read the pair their integers carry wherever one fits")
    parser.add_argument("--ends", action="store_true",
                        help="also uint8/int8 model inputs read through folds and moves, and readers of extreme "
                             "scales (0, negative, ratios past float32)")
    parser.add_argument("--raw-inputs", action="store_true",
                        help="every graph reads its uint8/int8 model input's own integers through every operator the "
                             "ONNX reader handles on integers, some also read directly for a second output")
    parser.add_argument("--integer-ends", action="store_true",
                        help="--raw-inputs, also from a QuantizeLinear, the integers themselves model outputs too; "
                             "every output checked")
    parser.add_argument("--output-dtype", action="store_true",
                        help="opset 21: the first QuantizeLinear names its type in output_dtype, half the time "
                             "without a zero point")
    parser.add_argument("--quiet", action="store_true", help="counts and kinds only, no case descriptions")
    parser.add_argument("--orders", type=int, default=1,
                        help="other valid orders each graph is also converted in (graph_outcomes.in_orders)")
    args = parser.parse_args()
    numbers = [args.case] if args.case is not None else range(args.graphs)
    seeds = ["%s-%d" % (args.seed, i) for i in numbers]
    mode = {"equal_reads": args.equal_reads, "ends": args.ends, "raw_inputs": args.raw_inputs,
            "output_dtype": args.output_dtype, "integer_ends": args.integer_ends}
    counts, kinds, differing = collections.Counter(), collections.defaultdict(list), []
    with tempfile.TemporaryDirectory() as folder:
        tasks = [{"seed": seed, "folder": folder, "mode": mode} for seed in seeds]
        results = {task["seed"]: result for task, result in
                   outcomes.in_orders(qlinear_case, tasks, orders=args.orders, jobs=args.jobs, timeout=args.timeout)}
    for seed in seeds:
        result = results[seed]
        counts[result["outcome"]] += 1
        if outcomes.orders_differ(result):
            differing.append(outcomes.order_line(seed, result))
        if args.case is not None:
            print("\n".join(shown_case(seed, result, mode)))
        if result["outcome"] in ("right", "invalid"):
            continue
        kinds[kind_of(result)].append(seed)
        if not args.quiet and args.case is None:
            print("\n".join(shown_case(seed, result, mode)))
        if args.dump:
            dumped(args.dump, seed, result, mode)
    counted = len(seeds) - counts["invalid"]
    print("| graphs | counted | %s |" % " | ".join(OUTCOMES))
    print("| ---: | ---: |" + " ---: |" * len(OUTCOMES))
    print("| %d | %d | %s |" % (len(seeds), counted, " | ".join(str(counts[o]) for o in OUTCOMES)))
    for (outcome, found, detail), cases in sorted(kinds.items(), key=lambda item: (item[0][0], -len(item[1]))):
        print("    %-9s %4d  [%s] %s  (cases %s)" % (outcome, len(cases), found, detail, " ".join(cases[:4])))
    print("by cause (alone: the only one marked):")
    by_cause(results)
    if counts["invalid"]:
        print("invalid (onnxruntime does not run them, not counted): %d" % counts["invalid"])
    print("orders differ (another outcome or line in another valid order): %d" % len(differing))
    for line in differing:
        print(line)


if __name__ == "__main__":
    main()
