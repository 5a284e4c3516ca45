"""Seeded random TFLite graphs of 2-10 operators, float or (a third of them) int8, written with the
tests' FlatBuffers JSON builder (tests/tflite_reader/op_models.py), so no TensorFlow is needed.

    graph(seed) -> Built(model bytes, input x, the difference allowed in output units, description lines)

A graph is drawn in float first. An int8 graph is the same graph with every activation quantized
on the range LiteRT's float run gives it (operators that keep their input's grid, and those with
a fixed output grid, get theirs), weights per-tensor symmetric int8 and biases int32.
"""
import random
import sys
import warnings
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "tflite_reader"))
from op_models import build, op, t  # noqa: E402

ACTIVATIONS = ["NONE", "NONE", "RELU", "RELU6"]
# Operators whose int8 output must lie on the grid of their inputs.
SAME_GRID = {"RESHAPE", "TRANSPOSE", "CONCATENATION", "PAD", "MAX_POOL_2D", "AVERAGE_POOL_2D", "STRIDED_SLICE",
             "SQUEEZE", "EXPAND_DIMS", "PACK", "SPLIT", "RESIZE_NEAREST_NEIGHBOR", "RESIZE_BILINEAR",
             "SPACE_TO_BATCH_ND", "BATCH_TO_SPACE_ND"}
FIXED_GRID = {"LOGISTIC": (1 / 256, -128), "SOFTMAX": (1 / 256, -128), "TANH": (1 / 128, 0)}
FLOAT_ONLY = {"DIV", "NEG", "EXP", "ABS"}
# Steps of the coarsest grid on the way that an int8 output may differ by: one operator alone ends
# within one step of LiteRT (the evaluator rounds in the real domain, LiteRT's kernels in integers),
# and a chain carries such steps (one step of a coarse grid is several of a finer one after it).
INT8_SLACK = 2.0


class Built:
    def __init__(self, model, x, slack, lines):
        self.model, self.x, self.slack, self.lines = model, x, slack, lines


class Builder:
    """Tensors (name -> shape, stored values, role) and operators of a graph under construction."""

    def __init__(self, seed):
        self.pick = random.Random(seed)
        self.rng = np.random.default_rng(self.pick.randrange(1 << 32))
        self.tensors, self.roles, self.operators = {}, {}, []
        self.quantized = self.pick.random() < 1 / 3

    def add(self, shape, data=None, role="act"):
        name = "t%d" % len(self.tensors)
        self.tensors[name] = t(list(shape), "INT32" if role == "int" else "FLOAT32", data)
        self.roles[name] = role
        return name

    def weights(self, shape, low=-1.0, high=1.0):
        return self.add(shape, self.rng.uniform(low, high, shape).astype(np.float32), "weight")

    def ints(self, values):
        values = np.asarray(values, np.int32)
        return self.add(values.shape, values, "int")

    def shape(self, name):
        return self.tensors[name]["shape"]

    def emit(self, code, inputs, shape, options_type=None, outputs=1, **options):
        names = [self.add(s) for s in (shape if outputs > 1 else [shape])]
        self.operators.append(op(code, inputs, names, options_type, **options))
        return names[0] if outputs == 1 else names

    def activations(self, shape=None):
        return [n for n, r in self.roles.items() if r == "act" and (shape is None or self.shape(n) == list(shape))]

    def allowed(self, code):
        return not (self.quantized and code in FLOAT_ONLY)


def binary(b, x, shape):
    code = b.pick.choice(["ADD", "SUB", "MUL", "DIV", "ADD", "MUL"])
    if not b.allowed(code):
        code = "ADD"
    others = b.activations(shape)
    # a divisor away from 0: a quotient of 0 by 0 is a NaN, which the runtimes carry differently
    if b.pick.random() < 0.5 and len(others) > 1 and code != "DIV":
        other = b.pick.choice(others)
    else:
        rank = b.pick.randint(1, len(shape))
        other = b.weights([d if b.pick.random() < 0.6 else 1 for d in shape[len(shape) - rank:]], 0.5, 1.5)
    out = list(np.broadcast_shapes(tuple(shape), tuple(b.shape(other))))
    options = {}
    options_type = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions"}.get(code)
    if options_type:
        options["fused_activation_function"] = b.pick.choice(ACTIVATIONS)
    return b.emit(code, [x, other], out, options_type, **options)


def unary(b, x, shape):
    code = b.pick.choice(["RELU", "RELU6", "LOGISTIC", "TANH", "HARD_SWISH", "LEAKY_RELU", "ABS", "NEG", "EXP",
                          "SOFTMAX"])
    if not b.allowed(code):
        code = "RELU"
    if code == "LEAKY_RELU":
        return b.emit(code, [x], shape, "LeakyReluOptions", alpha=b.pick.choice([0.1, 0.3]))
    if code == "SOFTMAX":
        return b.emit(code, [x], shape, "SoftmaxOptions", beta=1.0)
    return b.emit(code, [x], shape)


def window_out(size, k, stride, padding, dilation=1):
    effective = (k - 1) * dilation + 1
    return -(-size // stride) if padding == "SAME" else (size - effective) // stride + 1


def conv(b, x, shape, in_space=False):
    """A convolution; `in_space` (over a space-to-batch's batches) takes dilation 1, and a [N, 1, W, C]
    input a filter of height 1, as TensorFlow writes a dilated Conv1D."""
    if len(shape) != 4:
        return None
    n, h, w, c = shape
    k, stride, padding = b.pick.choice([1, 2, 3]), b.pick.choice([1, 1, 2]), b.pick.choice(["SAME", "VALID"])
    dilation = b.pick.choice([1, 1, 2])
    depthwise = b.pick.random() < 0.35
    kh = 1 if in_space and h == 1 else k
    if in_space:
        dilation = 1
    oh, ow = window_out(h, kh, stride, padding, dilation), window_out(w, k, stride, padding, dilation)
    if min(oh, ow) < 1:
        return None
    options = {"padding": padding, "stride_w": stride, "stride_h": stride, "dilation_w_factor": dilation,
               "dilation_h_factor": dilation, "fused_activation_function": b.pick.choice(ACTIVATIONS)}
    if depthwise:
        multiplier = b.pick.choice([1, 1, 2])
        out_c = c * multiplier
        return b.emit("DEPTHWISE_CONV_2D", [x, b.weights([1, kh, k, out_c]), b.weights([out_c])],
                      [n, oh, ow, out_c], "DepthwiseConv2DOptions", depth_multiplier=multiplier, **options)
    out_c = b.pick.randint(1, 6)
    return b.emit("CONV_2D", [x, b.weights([out_c, kh, k, c]), b.weights([out_c])], [n, oh, ow, out_c],
                  "Conv2DOptions", **options)


def batched_by(b, shape):
    """A block and paddings for the spatial dimensions of `shape`, and the batched shape they give."""
    spatial = shape[1:-1]
    block = [b.pick.choice([1, 2, 2, 3]) for _ in spatial]
    pads = []
    for size, k in zip(spatial, block):
        before = b.pick.randint(0, 2)
        pads.append([before, (-(size + before)) % k + k * b.pick.randint(0, 1)])
    batched = [shape[0] * int(np.prod(block))] + [(size + sum(p)) // k for size, p, k in zip(spatial, pads, block)]
    return block, pads, batched + [shape[-1]]


def batch_to_space(b, x, block, batch):
    """BATCH_TO_SPACE_ND of `x` back to the model's `batch`, with crops of at most one a side."""
    shape = b.shape(x)
    full = [size * k for size, k in zip(shape[1:-1], block)]
    crops = [[b.pick.randint(0, min(1, size - 1)), b.pick.randint(0, min(1, size - 2)) if size > 2 else 0]
             for size in full]
    return b.emit("BATCH_TO_SPACE_ND", [x, b.ints(block), b.ints(crops)],
                  [batch] + [size - sum(crop) for size, crop in zip(full, crops)] + [shape[-1]])


def added_axis(b, s, batched):
    """The axis of size 1 a Conv1D adds after the batch: EXPAND_DIMS, or the RESHAPE TensorFlow writes at
    a fixed batch."""
    expanded = [batched[0], 1] + batched[1:]
    if b.pick.random() < 0.5:
        return b.emit("EXPAND_DIMS", [s, b.ints([1])], expanded)
    return b.emit("RESHAPE", [s, b.ints(expanded)], expanded, "ReshapeOptions", new_shape=expanded)


def dropped_axis(b, c):
    out = b.shape(c)
    squeezed = [out[0], out[2], out[3]]
    if b.pick.random() < 0.5:
        return b.emit("SQUEEZE", [c], squeezed, "SqueezeOptions", squeeze_dims=[1])
    return b.emit("RESHAPE", [c, b.ints(squeezed)], squeezed, "ReshapeOptions", new_shape=squeezed)


def space_to_batch(b, x, shape):
    """A dilated convolution as TensorFlow writes it: SPACE_TO_BATCH_ND, the convolution over the
    batches (through EXPAND_DIMS or RESHAPE and a SQUEEZE or RESHAPE for 3-D data, keras Conv1D's
    form), then BATCH_TO_SPACE_ND with crops. A third of the time the batch-to-space is left out: later
    operators, or the model output, read the batched result. A sixth of the time the batch-to-space
    reads the space-to-batch, directly or through an EXPAND_DIMS, a RESHAPE that changes nothing or a
    RELU; another sixth of 3-D data is a WaveNet gated unit at a fixed batch."""
    if len(shape) not in (3, 4):
        return None
    draw = b.pick.random()
    if draw < 1 / 6:
        return undone_space_to_batch(b, x, shape)
    if draw < 1 / 3 and len(shape) == 3:
        return gated_unit(b, x, shape)
    block, pads, batched = batched_by(b, shape)
    s = b.emit("SPACE_TO_BATCH_ND", [x, b.ints(block), b.ints(pads)], batched)
    if len(shape) == 3:
        s = added_axis(b, s, batched[:-1] + [shape[-1]])
    c = conv(b, s, b.shape(s), in_space=True)
    if c is None:
        return s
    if len(shape) == 3:
        c = dropped_axis(b, c)
    if b.pick.random() < 1 / 3:
        return c
    return batch_to_space(b, c, block, shape[0])


def undone_space_to_batch(b, x, shape):
    """SPACE_TO_BATCH_ND read by its BATCH_TO_SPACE_ND, directly or through one step between."""
    block, pads, batched = batched_by(b, shape)
    s = b.emit("SPACE_TO_BATCH_ND", [x, b.ints(block), b.ints(pads)], batched)
    step = b.pick.choice(["none", "expand", "reshape", "relu"])
    if step == "expand" and len(shape) == 3:
        s = b.emit("EXPAND_DIMS", [s, b.ints([1])], [batched[0], 1] + batched[1:])
        block = [1] + block
    elif step == "reshape":
        s = b.emit("RESHAPE", [s, b.ints(batched)], batched, "ReshapeOptions", new_shape=batched)
    elif step == "relu":
        s = b.emit("RELU", [s], batched)
    return batch_to_space(b, s, block, shape[0])


def gated_unit(b, x, shape):
    """keras WaveNet at a fixed batch: one SPACE_TO_BATCH_ND and one RESHAPE adding the axis shared by two
    causal Conv1D (kernel 2, dilation the block), each squeezed and batched back, then tanh x sigmoid."""
    block = b.pick.choice([2, 3, 4])
    before = block
    after = (-(shape[1] + before)) % block
    batched = [shape[0] * block, (shape[1] + before + after) // block, shape[2]]
    s = b.emit("SPACE_TO_BATCH_ND", [x, b.ints([block]), b.ints([[before, after]])], batched)
    e = b.emit("RESHAPE", [s, b.ints([batched[0], 1] + batched[1:])], [batched[0], 1] + batched[1:],
               "ReshapeOptions", new_shape=[batched[0], 1] + batched[1:])
    filters = b.pick.randint(1, 6)
    gates = []
    for code in ("TANH", "LOGISTIC"):
        c = b.emit("CONV_2D", [e, b.weights([filters, 1, 2, shape[2]]), b.weights([filters])],
                   [batched[0], 1, batched[1] - 1, filters], "Conv2DOptions", padding="VALID", stride_w=1,
                   stride_h=1, fused_activation_function="NONE")
        r = b.emit("RESHAPE", [c, b.ints([batched[0], batched[1] - 1, filters])],
                   [batched[0], batched[1] - 1, filters], "ReshapeOptions",
                   new_shape=[batched[0], batched[1] - 1, filters])
        crops = [[0, (batched[1] - 1) * block - shape[1]]]
        y = b.emit("BATCH_TO_SPACE_ND", [r, b.ints([block]), b.ints(crops)], [shape[0], shape[1], filters])
        gates.append(b.emit(code, [y], [shape[0], shape[1], filters]))
    return b.emit("MUL", gates, [shape[0], shape[1], filters], "MulOptions", fused_activation_function="NONE")


def transpose_conv(b, x, shape):
    if len(shape) != 4:
        return None
    n, h, w, c = shape
    k, stride, padding = b.pick.choice([1, 2, 3]), b.pick.choice([1, 2]), b.pick.choice(["SAME", "VALID"])
    out_c = b.pick.randint(1, 4)
    oh, ow = (h * stride, w * stride) if padding == "SAME" else ((h - 1) * stride + k, (w - 1) * stride + k)
    out = [n, oh, ow, out_c]
    return b.emit("TRANSPOSE_CONV", [b.ints(out), b.weights([out_c, k, k, c]), x, b.weights([out_c])], out,
                  "TransposeConvOptions", padding=padding, stride_w=stride, stride_h=stride)


def pool(b, x, shape):
    if len(shape) != 4:
        return None
    n, h, w, c = shape
    k, stride, padding = b.pick.choice([2, 3]), b.pick.choice([1, 2]), b.pick.choice(["SAME", "VALID"])
    oh, ow = window_out(h, k, stride, padding), window_out(w, k, stride, padding)
    if min(oh, ow) < 1:
        return None
    return b.emit(b.pick.choice(["MAX_POOL_2D", "AVERAGE_POOL_2D"]), [x], [n, oh, ow, c], "Pool2DOptions",
                  padding=padding, stride_w=stride, stride_h=stride, filter_width=k, filter_height=k,
                  fused_activation_function=b.pick.choice(ACTIVATIONS))


def fully_connected(b, x, shape):
    units, inputs = b.pick.randint(1, 8), shape[-1]
    rows = int(np.prod(shape)) // inputs
    return b.emit("FULLY_CONNECTED", [x, b.weights([units, inputs]), b.weights([units])], [rows, units],
                  "FullyConnectedOptions", fused_activation_function=b.pick.choice(ACTIVATIONS))


def reshape(b, x, shape):
    size = int(np.prod(shape))
    dims, left = [shape[0]], size // shape[0]
    for _ in range(b.pick.randint(0, 2)):
        factor = b.pick.choice([f for f in range(1, left + 1) if left % f == 0])
        dims.append(factor)
        left //= factor
    dims.append(left)
    return b.emit("RESHAPE", [x, b.ints(dims)], dims, "ReshapeOptions", new_shape=dims)


def transpose(b, x, shape):
    perm = list(range(len(shape)))
    b.pick.shuffle(perm)
    return b.emit("TRANSPOSE", [x, b.ints(perm)], [shape[p] for p in perm])


def concat(b, x, shape):
    axis = b.pick.randrange(len(shape))
    other = b.pick.choice(b.activations(shape))
    out = list(shape)
    out[axis] *= 2
    return b.emit("CONCATENATION", [x, other], out, "ConcatenationOptions",
                  axis=b.pick.choice([axis, axis - len(shape)]), fused_activation_function="NONE")


def pad(b, x, shape):
    pairs = [[0, 0]] + [[b.pick.randint(0, 2), b.pick.randint(0, 2)] for _ in shape[1:]]
    return b.emit("PAD", [x, b.ints(pairs)], [d + sum(p) for d, p in zip(shape, pairs)])


def mean(b, x, shape):
    axes = sorted(b.pick.sample(range(1, len(shape)), b.pick.randint(1, len(shape) - 1))) if len(shape) > 1 else None
    if not axes:
        return None
    keep = b.pick.random() < 0.6
    out = [1 if i in axes else d for i, d in enumerate(shape)] if keep else \
        [d for i, d in enumerate(shape) if i not in axes]
    return b.emit("MEAN", [x, b.ints(axes)], out, "ReducerOptions", keep_dims=keep)


def strided_slice(b, x, shape):
    axis = b.pick.randrange(len(shape))
    if shape[axis] < 2:
        return None
    begin, stride = [0] * len(shape), [1] * len(shape)
    end = list(shape)
    begin[axis], stride[axis] = b.pick.randrange(shape[axis] - 1), b.pick.choice([1, 2])
    out = list(shape)
    out[axis] = len(range(begin[axis], shape[axis], stride[axis]))
    return b.emit("STRIDED_SLICE", [x, b.ints(begin), b.ints(end), b.ints(stride)], out, "StridedSliceOptions")


def squeeze_expand(b, x, shape):
    ones = [i for i, d in enumerate(shape) if d == 1]
    if ones and len(shape) > 1 and b.pick.random() < 0.5:
        axis = b.pick.choice(ones)
        return b.emit("SQUEEZE", [x], shape[:axis] + shape[axis + 1:], "SqueezeOptions", squeeze_dims=[axis])
    if len(shape) >= 4:
        return None
    axis = b.pick.randint(0, len(shape))
    return b.emit("EXPAND_DIMS", [x, b.ints([axis])], shape[:axis] + [1] + shape[axis:])


def pack(b, x, shape):
    if len(shape) >= 4:
        return None
    axis = b.pick.randint(0, len(shape))
    other = b.pick.choice(b.activations(shape))
    return b.emit("PACK", [x, other], shape[:axis] + [2] + shape[axis:], "PackOptions", values_count=2, axis=axis)


def split(b, x, shape):
    axes = [i for i, d in enumerate(shape) if d % 2 == 0]
    if not axes:
        return None
    axis = b.pick.choice(axes)
    part = list(shape)
    part[axis] //= 2
    names = b.emit("SPLIT", [b.ints(axis), x], [part, part], "SplitOptions", outputs=2, num_splits=2)
    return b.pick.choice(names)


def resize(b, x, shape):
    if len(shape) != 4:
        return None
    code = b.pick.choice(["RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"])
    size = [shape[1] * 2, shape[2] * b.pick.choice([1, 2])]
    corners = b.pick.random() < 0.3
    options_type = "ResizeBilinearOptions" if code == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions"
    return b.emit(code, [x, b.ints(size)], [shape[0]] + size + [shape[3]], options_type, align_corners=corners,
                  half_pixel_centers=not corners and b.pick.random() < 0.5)


def prelu(b, x, shape):
    alpha_shape = [d if b.pick.random() < 0.5 else 1 for d in shape[1:]]
    return b.emit("PRELU", [x, b.weights(alpha_shape, 0.0, 0.5)], shape)


STEPS = [binary, binary, unary, unary, conv, conv, transpose_conv, pool, fully_connected, reshape, transpose,
         concat, pad, mean, strided_slice, squeeze_expand, pack, split, resize, prelu]
# Graphs of a seed named "space-..." also draw dilated convolutions in TensorFlow's space-to-batch form.
SPACE_STEPS = STEPS + [space_to_batch] * 4


def draw(seed):
    """The float graph of `seed`: its builder and output tensor."""
    b = Builder(seed)
    steps = SPACE_STEPS if str(seed).startswith("space-") else STEPS
    rank = b.pick.choice([2, 3, 4, 4, 4])
    shape = [1] + [b.pick.randint(2, 8) for _ in range(rank - 1)]
    x = b.add(shape)
    source, target = x, b.pick.randint(2, 10)
    while len(b.operators) < target:
        source = b.pick.choice([source, source, b.pick.choice(b.activations())])
        made = b.pick.choice(steps)(b, source, b.shape(source))
        if made is not None and int(np.prod(b.shape(made))) <= 20000 and max(b.shape(made)) <= 64:
            source = made
    return b, b.operators[-1]["outputs"][-1]


def litert_output(model, x, every_tensor=False):
    """LiteRT's output for `x`, or with every_tensor the values of every tensor by index."""
    from ai_edge_litert.interpreter import Interpreter, OpResolverType
    # Every tensor is kept only without the default delegate, which runs fused operators.
    resolver = OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES if every_tensor else OpResolverType.AUTO
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        interpreter = Interpreter(model_content=bytes(model), experimental_preserve_all_tensors=every_tensor,
                                  experimental_op_resolver_type=resolver)
    interpreter.allocate_tensors()
    interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
    interpreter.invoke()
    if every_tensor:
        return dict(kept_values(interpreter))
    return interpreter.get_tensor(interpreter.get_output_details()[0]["index"])


def kept_values(interpreter):
    """(index, value) of every tensor the run kept (LiteRT frees some it no longer needs)."""
    for detail in interpreter.get_tensor_details():
        try:
            yield detail["index"], interpreter.get_tensor(detail["index"])
        except ValueError:
            continue


def ranges(b, output, x):
    """Each activation's (low, high) in LiteRT's float run, with 0 inside."""
    names = list(b.tensors)
    values = litert_output(build(b.tensors, b.operators, [output]), x, every_tensor=True)
    return {names[i]: (min(0.0, float(v.min())), max(0.0, float(v.max())))
            for i, v in values.items() if i < len(names) and b.roles[names[i]] == "act" and v.size}


def grids(b, spans):
    """(scale, zero point) of every activation: operators that keep their input's grid share one
    over the union of their ranges."""
    group = {name: name for name in spans}

    def root(name):
        while group[name] != name:
            name = group[name]
        return name

    for o in b.operators:
        if o["code"] in SAME_GRID:
            for name in [n for n in o["inputs"] + o["outputs"] if n in group]:
                group[root(name)] = root(o["outputs"][0])
    joined = {}
    for name, (low, high) in spans.items():
        old = joined.get(root(name), (0.0, 0.0))
        joined[root(name)] = (min(old[0], low), max(old[1], high))
    # An operator with a fixed output grid gives it to every tensor that shares its output's grid.
    fixed = {root(n): FIXED_GRID[o["code"]] for o in b.operators if o["code"] in FIXED_GRID for n in o["outputs"]}
    result = {}
    for name in spans:
        low, high = joined[root(name)]
        scale = max(high - low, 1e-3) / 255
        result[name] = fixed.get(root(name), (scale, int(round(-128 - low / scale))))
    return result


def quantize(b, output, x):
    """The int8 form of the float graph: its tensors, its input and the grid of every activation."""
    on_grid = grids(b, ranges(b, output, x))
    scales = {}
    tensors = {}
    for name, tensor in b.tensors.items():
        role, data = b.roles[name], tensor["data"]
        if role == "act":
            scale, zero = on_grid[name]
            tensors[name] = t(tensor["shape"], "INT8", None, ([scale], [zero], 0))
            scales[name] = scale
        elif role == "weight":
            scale = max(float(np.abs(data).max()), 1e-6) / 127
            tensors[name] = t(tensor["shape"], "INT8", np.round(data / scale).astype(np.int8), ([scale], [0], 0))
            scales[name] = scale
        else:
            tensors[name] = tensor
    for o in b.operators:
        bias = o["inputs"][3] if o["code"] == "TRANSPOSE_CONV" and len(o["inputs"]) > 3 else \
            o["inputs"][2] if o["code"] in ("CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED") else None
        if bias is not None:
            source, weight = (o["inputs"][2], o["inputs"][1]) if o["code"] == "TRANSPOSE_CONV" else o["inputs"][:2]
            scale = scales[source] * scales[weight]
            tensors[bias] = t(b.tensors[bias]["shape"], "INT32",
                              np.round(b.tensors[bias]["data"] / scale).astype(np.int32), ([scale], [0], 0))
    x_scale, x_zero = on_grid["t0"]
    fed = np.clip(np.round(x / x_scale) + x_zero, -128, 127).astype(np.int8)
    return tensors, fed, on_grid


def graph(seed, cut=None):
    """The graph of `seed`; with `cut`, the part of it that the tensor `cut` needs, with `cut` its output
    (on the same grids as in the whole graph)."""
    b, output = draw(seed)
    x = b.rng.standard_normal(b.shape("t0")).astype(np.float32)
    tensors, fed, on_grid = quantize(b, output, x) if b.quantized else (b.tensors, x, None)
    operators = b.operators
    if cut is not None:
        output, operators = cut, needed_operators(b.operators, cut)
        used = {"t0"} | {n for o in operators for n in o["inputs"] + o["outputs"]}
        tensors = {name: tensor for name, tensor in tensors.items() if name in used}
    # an int8 output may differ by INT8_SLACK steps of the coarsest grid, in steps of its own grid
    slack = INT8_SLACK * max(scale for scale, _ in on_grid.values()) / on_grid[output][0] if on_grid else 0.0
    lines = ["int8" if b.quantized else "float32", "input t0 %s" % b.shape("t0")]
    for o in operators:
        operands = ", ".join("%s%s" % (n, b.shape(n) if b.roles[n] != "act" else "") for n in o["inputs"])
        lines.append("%s = %s(%s) %s" % (", ".join(o["outputs"]), o["code"], operands, o["options"] or ""))
    lines.append("output %s %s" % (output, b.shape(output)))
    return Built(build(tensors, with_deprecated_codes(operators), [output]), fed, slack, lines)


def nnef_tools_reads_right(seed):
    """Whether nnef-tools' NNEF of the graph means what the graph means: it is float, no element-wise
    or pooling operator carries a fused activation (nnef-tools applies those of convolutions,
    concatenations and fully connected operators only, and drops the others), and no PRELU has slopes of
    more than one value (nnef-tools copies their shape, which TFLite lines up with the input's last
    dimensions, into NNEF, which lines a lower rank up with the first)."""
    b, output = draw(seed)
    needed = needed_operators(b.operators, output)
    return not b.quantized and all(o["options"].get("fused_activation_function", "NONE") == "NONE"
                                   for o in needed
                                   if o["code"] in ("ADD", "SUB", "MUL", "DIV", "MAX_POOL_2D", "AVERAGE_POOL_2D")) \
        and all(int(np.prod(b.shape(o["inputs"][1]))) == 1 for o in needed if o["code"] == "PRELU")


def with_deprecated_codes(operators):
    """The operators with both code fields, as TensorFlow writes them (readers of older files, nnef-tools
    among them, read only the deprecated one)."""
    from ai_edge_litert.schema_py_generated import BuiltinOperator
    coded = []
    for o in operators:
        number = getattr(BuiltinOperator, o["code"])
        coded.append(dict(o, code=(min(number, 127), o["code"])))
    return coded


def needed_operators(operators, output):
    needed, kept = {output}, []
    for o in reversed(operators):
        if needed & set(o["outputs"]):
            kept.insert(0, o)
            needed |= set(o["inputs"])
    return kept


def cuts(seed):
    """The tensors a graph of `seed` can be cut at, in operator order, its output left out."""
    b, output = draw(seed)
    return [n for o in b.operators for n in o["outputs"] if n != output]
