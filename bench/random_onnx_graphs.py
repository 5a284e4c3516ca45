"""Seeded random ONNX graphs of 2-12 nodes over the operators the ONNX reader takes.

    graph(seed) -> (onnx ModelProto, its description in one line per node)

A graph starts from one float input of rank 2-5 (4-D most often), or from a convolution of a
4-D input, and draws each node's source among the tensors made so far. Every step knows the
shapes it makes, so every graph is valid for onnxruntime; steps that do not fit their source
give nothing and another is drawn.
"""
import random

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13


class Builder:
    """A graph under construction: nodes, initializers and the shape of every tensor."""

    def __init__(self, seed):
        self.pick = random.Random(seed)
        self.rng = np.random.default_rng(self.pick.randrange(1 << 32))
        self.nodes, self.initializers, self.shapes = [], [], {}
        self.count = 0
        self.quantized = False

    def name(self, prefix="t"):
        self.count += 1
        return "%s%d" % (prefix, self.count)

    def constant(self, value):
        name = self.name("c")
        self.initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def weights(self, shape, low=-1.0, high=1.0):
        return self.constant(self.rng.uniform(low, high, shape).astype(np.float32))

    def ints(self, values):
        return self.constant(np.asarray(values, np.int64))

    def node(self, op, inputs, shape, outputs=1, **attributes):
        names = [self.name() for _ in range(outputs)]
        self.nodes.append(helper.make_node(op, inputs, names, **attributes))
        shapes = shape if outputs > 1 else [shape]
        for name, made in zip(names, shapes):
            self.shapes[name] = list(made)
        return names[0] if outputs == 1 else names

    def same_shape(self, shape):
        return [name for name, known in self.shapes.items() if known == list(shape)]


# Steps: each takes the builder and a source tensor, and gives the new tensor or None.

def unary(b, x, shape):
    op = b.pick.choice(["Relu", "Sigmoid", "Tanh", "Exp", "Identity", "LeakyRelu", "Clip", "Cast", "Log"])
    if op == "LeakyRelu":
        return b.node(op, [x], shape, alpha=b.pick.choice([0.01, 0.2, 1.5]))
    if op == "Clip":
        return b.node(op, [x, b.constant(np.float32(-0.5)), b.constant(np.float32(b.pick.choice([0.3, 6.0])))], shape)
    if op == "Cast":
        return b.node(op, [x], shape, to=TensorProto.FLOAT)
    if op == "Log":
        return b.node(op, [b.node("Exp", [x], shape)], shape)
    return b.node(op, [x], shape)


def broadcast_operand(b, shape):
    """Another tensor of the same shape, or a constant that broadcasts to `shape`."""
    kind = b.pick.randrange(4)
    others = b.same_shape(shape)
    if kind == 0 and others:
        return b.pick.choice(others)
    if kind == 1:
        return b.weights([], 0.5, 1.5)
    rank = b.pick.randint(1, len(shape))
    tail = [d if b.pick.random() < 0.6 else 1 for d in shape[len(shape) - rank:]]
    return b.weights(tail, 0.5, 1.5)


def binary(b, x, shape):
    op = b.pick.choice(["Add", "Sub", "Mul", "Div", "Pow", "Add", "Mul"])
    if op == "Pow":
        return b.node(op, [x, b.constant(np.float32(b.pick.choice([2.0, 3.0])))], shape)
    # a divisor away from 0: a quotient of 0 by 0 is a NaN, which the runtimes carry differently
    other = broadcast_operand(b, shape) if op != "Div" else b.weights([shape[-1]], 0.5, 1.5)
    other_shape = b.shapes.get(other, [shape[-1]] if op == "Div" else [])
    out = list(np.broadcast_shapes(tuple(shape), tuple(other_shape)))
    operands = [x, other] if b.pick.random() < 0.7 or op == "Div" else [other, x]
    return b.node(op, operands, out)


def conv(b, x, shape):
    if len(shape) != 4:
        return None
    n, c, h, w = shape
    k = b.pick.choice([1, 1, 3, 3, 2]) if min(h, w) >= 3 else 1
    stride, dilation = b.pick.choice([1, 1, 2]), b.pick.choice([1, 1, 1, 2])
    if dilation * (k - 1) + 1 > min(h, w):
        dilation = 1
    pads = [b.pick.randint(0, k - 1) for _ in range(4)] if k > 1 else [0, 0, 0, 0]
    group = b.pick.choice([1, 1, c]) if c > 1 else 1
    out_c = c if group == c and b.pick.random() < 0.7 else b.pick.randint(1, 6) * group
    oh = (h + pads[0] + pads[2] - dilation * (k - 1) - 1) // stride + 1
    ow = (w + pads[1] + pads[3] - dilation * (k - 1) - 1) // stride + 1
    inputs = [x, b.weights([out_c, c // group, k, k])]
    if b.pick.random() < 0.7:
        inputs.append(b.weights([out_c]))
    return b.node("Conv", inputs, [n, out_c, oh, ow], kernel_shape=[k, k], strides=[stride, stride],
                  dilations=[dilation, dilation], pads=pads, group=group)


def conv_transpose(b, x, shape):
    if len(shape) != 4:
        return None
    n, c, h, w = shape
    k, stride = b.pick.choice([1, 2, 3]), b.pick.choice([1, 2])
    pad = b.pick.randint(0, k - 1) if k > 1 else 0
    out_c = b.pick.randint(1, 5)
    oh, ow = (h - 1) * stride + k - 2 * pad, (w - 1) * stride + k - 2 * pad
    if min(oh, ow) < 1:
        return None
    return b.node("ConvTranspose", [x, b.weights([c, out_c, k, k]), b.weights([out_c])], [n, out_c, oh, ow],
                  kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4)


def pool(b, x, shape):
    if len(shape) != 4 or min(shape[2:]) < 2:
        return None
    n, c, h, w = shape
    op = b.pick.choice(["MaxPool", "AveragePool", "GlobalAveragePool"])
    if op == "GlobalAveragePool":
        return b.node(op, [x], [n, c, 1, 1])
    k, stride = b.pick.choice([2, 3]) if min(h, w) >= 3 else 2, b.pick.choice([1, 2])
    pad = b.pick.randint(0, k // 2)
    oh, ow = (h + 2 * pad - k) // stride + 1, (w + 2 * pad - k) // stride + 1
    extra = {"count_include_pad": b.pick.randint(0, 1)} if op == "AveragePool" else {}
    return b.node(op, [x], [n, c, oh, ow], kernel_shape=[k, k], strides=[stride, stride], pads=[pad] * 4, **extra)


def batch_norm(b, x, shape):
    if len(shape) < 2:
        return None
    c = shape[1]
    return b.node("BatchNormalization", [x, b.weights([c], 0.5, 1.5), b.weights([c]), b.weights([c]),
                                         b.weights([c], 0.5, 2.0)], shape, epsilon=1e-5)


def gemm(b, x, shape):
    if len(shape) != 2:
        return None
    units, trans_b = b.pick.randint(1, 8), b.pick.randint(0, 1)
    weight = b.weights([units, shape[1]] if trans_b else [shape[1], units])
    inputs = [x, weight] + ([b.weights([units])] if b.pick.random() < 0.7 else [])
    return b.node("Gemm", inputs, [shape[0], units], transB=trans_b, alpha=1.0, beta=1.0)


def matmul(b, x, shape):
    if len(shape) < 2:
        return None
    units = b.pick.randint(1, 8)
    if b.pick.random() < 0.3 and len(shape) >= 2:
        turned = b.node("Transpose", [x], shape[:-2] + [shape[-1], shape[-2]],
                        perm=list(range(len(shape) - 2)) + [len(shape) - 1, len(shape) - 2])
        return b.node("MatMul", [x, turned], shape[:-1] + [shape[-2]])
    return b.node("MatMul", [x, b.weights([shape[-1], units])], shape[:-1] + [units])


def flatten(b, x, shape):
    axis = b.pick.randint(1, len(shape) - 1) if len(shape) > 1 else 0
    return b.node("Flatten", [x], [int(np.prod(shape[:axis])), int(np.prod(shape[axis:]))], axis=axis)


def reshape(b, x, shape):
    size = int(np.prod(shape))
    rank = b.pick.randint(1, 5)
    dims = [shape[0]] if b.pick.random() < 0.7 else [1]
    left = size // dims[0] if size % dims[0] == 0 else None
    if left is None:
        return None
    for _ in range(rank - 2):
        factors = [f for f in range(1, left + 1) if left % f == 0]
        dims.append(b.pick.choice(factors))
        left //= dims[-1]
    dims.append(left)
    dims = dims[:rank] if rank > 1 else [size]
    if int(np.prod(dims)) != size:
        return None
    given = list(dims)
    if b.pick.random() < 0.3:
        given[b.pick.randrange(len(given))] = -1
    return b.node("Reshape", [x, b.ints(given)], dims)


def shape_reshape(b, x, shape):
    """Reshape to [batch, -1] through Shape, Slice and Concat, as exporters write it."""
    if len(shape) < 2:
        return None
    whole = b.node("Shape", [x], [len(shape)])
    batch = b.node("Slice", [whole, b.ints([0]), b.ints([1]), b.ints([0])], [1])
    target = b.node("Concat", [batch, b.ints([-1])], [2], axis=0)
    for integer in (whole, batch, target):
        del b.shapes[integer]
    return b.node("Reshape", [x, target], [shape[0], int(np.prod(shape[1:]))])


def transpose(b, x, shape):
    perm = list(range(len(shape)))
    b.pick.shuffle(perm)
    return b.node("Transpose", [x], [shape[p] for p in perm], perm=perm)


def squeeze_unsqueeze(b, x, shape):
    ones = [i for i, d in enumerate(shape) if d == 1]
    if ones and b.pick.random() < 0.5 and len(shape) > 1:
        axes = sorted(b.pick.sample(ones, b.pick.randint(1, min(len(ones), len(shape) - 1))))
        return b.node("Squeeze", [x, b.ints(axes)], [d for i, d in enumerate(shape) if i not in axes])
    if len(shape) >= 5:
        return None
    axis = b.pick.randint(0, len(shape))
    return b.node("Unsqueeze", [x, b.ints([axis])], shape[:axis] + [1] + shape[axis:])


def concat(b, x, shape):
    axis = b.pick.randrange(len(shape))
    others = b.same_shape(shape)
    second = b.pick.choice(others)
    if b.pick.random() < 0.3:
        constant_shape = list(shape)
        constant_shape[axis] = b.pick.randint(1, 3)
        second = b.weights(constant_shape)
        b.shapes[second] = constant_shape
    out = list(shape)
    out[axis] += b.shapes[second][axis]
    operands = [x, second] if b.pick.random() < 0.6 else [second, x]
    return b.node("Concat", operands, out, axis=b.pick.choice([axis, axis - len(shape)]))


def split(b, x, shape):
    axes = [i for i, d in enumerate(shape) if d >= 2]
    if not axes:
        return None
    axis = b.pick.choice(axes)
    first = b.pick.randint(1, shape[axis] - 1)
    sizes = [first, shape[axis] - first]
    outs = []
    for size in sizes:
        part = list(shape)
        part[axis] = size
        outs.append(part)
    names = b.node("Split", [x, b.ints(sizes)], outs, outputs=2, axis=axis)
    return b.pick.choice(names)


def slice_(b, x, shape):
    axis = b.pick.randrange(len(shape))
    d = shape[axis]
    if d < 2:
        return None
    step = b.pick.choice([1, 1, 2, -1])
    if step > 0:
        start, end = b.pick.randrange(d - 1), b.pick.choice([d, 2147483647, -1, d - 1])
        stop = min(end, d) if end >= 0 else d + end
        length = len(range(start, stop, step))
    else:
        start, end = b.pick.choice([d - 1, -1]), b.pick.choice([-2147483648, 0])
        length = len(range(d - 1, -1 if end < -d else end, -1))
    if length <= 0:
        return None
    out = list(shape)
    out[axis] = length
    return b.node("Slice", [x, b.ints([start]), b.ints([end]), b.ints([axis]), b.ints([step])], out)


def pad(b, x, shape):
    rank = len(shape)
    mode = b.pick.choice(["constant"] * 6 + ["reflect", "edge"])
    pads = [0] * (2 * rank)
    axes = range(rank) if rank < 4 else range(rank - 2, rank)
    if b.pick.random() < 0.2:
        axes = range(rank)
    for axis in axes:
        for side in (axis, axis + rank):
            pads[side] = b.pick.choice([0, 1, 2, -1] if mode == "constant" else [0, 1])
    if mode == "reflect" and any(shape[a] < 2 for a in range(rank) if pads[a] or pads[a + rank]):
        return None
    out = [d + pads[i] + pads[i + rank] for i, d in enumerate(shape)]
    if min(out) < 1:
        return None
    inputs = [x, b.ints(pads)] + ([b.constant(np.float32(0.5))] if mode == "constant" and b.pick.random() < 0.3 else [])
    return b.node("Pad", inputs, out, mode=mode)


def gather(b, x, shape):
    axis = b.pick.randrange(len(shape))
    d = shape[axis]
    kind = b.pick.randrange(3)
    if kind == 0:
        indices = np.int64(b.pick.randrange(-d, d))
        out = shape[:axis] + shape[axis + 1:]
    elif kind == 1:
        indices = np.asarray([b.pick.randrange(-d, d)], np.int64)
        out = shape[:axis] + [1] + shape[axis + 1:]
    else:
        indices = np.asarray([b.pick.randrange(d) for _ in range(b.pick.randint(2, 4))], np.int64)
        out = shape[:axis] + [len(indices)] + shape[axis + 1:]
    if not out:
        return None
    return b.node("Gather", [x, b.constant(indices)], out, axis=axis)


def softmax(b, x, shape):
    return b.node("Softmax", [x], shape, axis=b.pick.randrange(-len(shape), len(shape)))


def reduce_mean(b, x, shape):
    axes = sorted(b.pick.sample(range(len(shape)), b.pick.randint(1, len(shape))))
    keep = b.pick.choice([0, 1, 1])
    out = [1 if i in axes else d for i, d in enumerate(shape)] if keep else \
        [d for i, d in enumerate(shape) if i not in axes]
    if not out:
        return None
    return b.node("ReduceMean", [x], out, axes=axes, keepdims=keep)


def resize(b, x, shape):
    if len(shape) != 4:
        return None
    mode = b.pick.choice(["nearest", "linear"])
    factor = b.pick.choice([2.0, 2.0, 3.0])
    scales = b.constant(np.asarray([1, 1, factor, factor], np.float32))
    attributes = {"mode": mode}
    if mode == "linear":
        attributes["coordinate_transformation_mode"] = b.pick.choice(["half_pixel", "align_corners",
                                                                      "asymmetric", "pytorch_half_pixel"])
    else:
        attributes["coordinate_transformation_mode"] = "asymmetric"
        attributes["nearest_mode"] = "floor"
    out = shape[:2] + [int(shape[2] * factor), int(shape[3] * factor)]
    return b.node("Resize", [x, "", scales], out, **attributes)


def expand(b, x, shape):
    ones = [i for i, d in enumerate(shape) if d == 1]
    target = list(shape)
    for i in ones:
        target[i] = b.pick.randint(1, 3)
    if len(shape) < 4 and b.pick.random() < 0.3:
        target = [2] + target
    return b.node("Expand", [x, b.ints(target)], list(np.broadcast_shapes(tuple(shape), tuple(target))))


def quantize_dequantize(b, x, shape):
    b.quantized = True
    scale, zero = b.constant(np.float32(b.pick.choice([0.02, 0.05, 0.1]))), \
        b.constant(np.uint8(128) if b.pick.random() < 0.5 else np.int8(0))
    q = b.node("QuantizeLinear", [x, scale, zero], shape)
    del b.shapes[q]
    return b.node("DequantizeLinear", [q, scale, zero], shape)


def quantized_weights(b, weights, axis_size=None):
    """int8 weights behind a DequantizeLinear, per tensor or (with axis_size) per output channel."""
    b.quantized = True
    if axis_size:
        scales = np.abs(weights.reshape(axis_size, -1)).max(axis=1) / 127 + 1e-6
        q = np.round(weights / scales.reshape([-1] + [1] * (weights.ndim - 1))).astype(np.int8)
        scale, zero = b.constant(scales.astype(np.float32)), b.constant(np.zeros(axis_size, np.int8))
        return b.node("DequantizeLinear", [b.constant(q), scale, zero], list(weights.shape), axis=0)
    scale = np.float32(np.abs(weights).max() / 127 + 1e-6)
    q = np.round(weights / scale).astype(np.int8)
    name = b.node("DequantizeLinear", [b.constant(q), b.constant(scale), b.constant(np.int8(0))], list(weights.shape))
    del b.shapes[name]
    return name


def dequantized_conv(b, x, shape):
    """A convolution of int8 weights behind a DequantizeLinear, its input through a QuantizeLinear pair."""
    if len(shape) != 4:
        return None
    n, c, h, w = shape
    out_c, k = b.pick.randint(1, 6), b.pick.choice([1, 3]) if min(h, w) >= 3 else 1
    weights = b.rng.uniform(-1, 1, [out_c, c, k, k]).astype(np.float32)
    filters = quantized_weights(b, weights, out_c if b.pick.random() < 0.5 else None)
    b.shapes.pop(filters, None)
    source = quantize_dequantize(b, x, shape)
    return b.node("Conv", [source, filters, b.weights([out_c])], [n, out_c, h - k + 1, w - k + 1],
                  kernel_shape=[k, k])


def qlinear(b, x, shape):
    """QLinearConv, QLinearMatMul or QLinearAdd between a QuantizeLinear and a DequantizeLinear (uint8)."""
    b.quantized = True
    scale, zero = b.constant(np.float32(0.05)), b.constant(np.uint8(128))
    out_scale, out_zero = b.constant(np.float32(0.1)), b.constant(np.uint8(128))
    q = b.node("QuantizeLinear", [x, scale, zero], shape)
    del b.shapes[q]
    kind = b.pick.choice(["QLinearConv", "QLinearMatMul", "QLinearAdd"])
    if kind == "QLinearConv" and len(shape) == 4:
        out_c = b.pick.randint(1, 5)
        w = b.constant(b.rng.integers(0, 255, [out_c, shape[1], 1, 1]).astype(np.uint8))
        w_scale, w_zero = b.constant(np.float32(0.01)), b.constant(np.uint8(128))
        out = [shape[0], out_c, shape[2], shape[3]]
        made = b.node(kind, [q, scale, zero, w, w_scale, w_zero, out_scale, out_zero], out, kernel_shape=[1, 1])
    elif kind == "QLinearMatMul" and len(shape) >= 2:
        units = b.pick.randint(1, 6)
        w = b.constant(b.rng.integers(0, 255, [shape[-1], units]).astype(np.uint8))
        w_scale, w_zero = b.constant(np.float32(0.01)), b.constant(np.uint8(128))
        out = shape[:-1] + [units]
        made = b.node(kind, [q, scale, zero, w, w_scale, w_zero, out_scale, out_zero], out)
    else:
        kind, out = "QLinearAdd", list(shape)
        made = b.node(kind, [q, scale, zero, q, scale, zero, out_scale, out_zero], out, domain="com.microsoft")
    del b.shapes[made]
    return b.node("DequantizeLinear", [made, out_scale, out_zero], out)


def gru(b, x, shape):
    """A forward GRU over [T, N, I] data, its output squeezed to [T, N, H]."""
    if len(shape) != 3:
        return None
    steps, batch, inputs = shape
    hidden = b.pick.randint(1, 6)
    weights = [b.weights([1, 3 * hidden, inputs], -0.5, 0.5), b.weights([1, 3 * hidden, hidden], -0.5, 0.5),
               b.weights([1, 6 * hidden], -0.5, 0.5), "", b.weights([1, batch, hidden], -0.5, 0.5)]
    y = b.node("GRU", [x] + weights, [steps, 1, batch, hidden], hidden_size=hidden,
               linear_before_reset=b.pick.randint(0, 1))
    return b.node("Squeeze", [y, b.ints([1])], [steps, batch, hidden])


def constant_of_shape(b, x, shape):
    whole = b.node("Shape", [x], [len(shape)])
    del b.shapes[whole]
    filled = b.node("ConstantOfShape", [whole], shape,
                    value=helper.make_tensor("v", TensorProto.FLOAT, [1], [b.pick.choice([0.5, -1.0])]))
    return b.node("Add", [x, filled], shape)


def mod(b, x, shape):
    if b.pick.random() < 0.8:  # the reader takes Mod of constants only: most graphs would stop here
        return None
    return b.node("Mod", [x, b.constant(np.float32(b.pick.choice([0.7, 1.5])))], shape, fmod=1)


STEPS = [unary, unary, binary, binary, conv, conv, conv_transpose, pool, pool, batch_norm, gemm, matmul, flatten,
         reshape, shape_reshape, transpose, transpose, squeeze_unsqueeze, concat, split, slice_, pad, pad, gather,
         softmax, reduce_mean, resize, expand, quantize_dequantize, dequantized_conv, qlinear, gru, constant_of_shape,
         mod]


def input_shape(pick):
    rank = pick.choice([2, 3, 4, 4, 4, 5])
    batch = pick.choice([1, 1, 1, 2])
    return [batch] + [pick.randint(1, 7) if rank > 3 else pick.randint(2, 12) for _ in range(rank - 1)]


def graph(seed):
    """The model of `seed` and its text (one line per node)."""
    b = Builder(seed)
    shape = input_shape(b.pick)
    if len(shape) == 4 and b.pick.random() < 0.4:
        shape[1], shape[2], shape[3] = b.pick.randint(1, 4), b.pick.randint(4, 9), b.pick.randint(4, 9)
    b.shapes["x"] = list(shape)
    source = "x"
    if len(shape) == 4 and b.pick.random() < 0.4:
        source = conv(b, "x", shape)
    target = b.pick.randint(2, 12)
    while len(b.nodes) < target:
        source = b.pick.choice([source, source, b.pick.choice(sorted(b.shapes))])
        made = b.pick.choice(STEPS)(b, source, b.shapes[source])
        if made is not None and max(b.shapes[made]) <= 64 and int(np.prod(b.shapes[made])) <= 20000:
            source = made
    last = b.nodes[-1].output
    output = b.pick.choice(list(last))
    inputs = [helper.make_tensor_value_info("x", TensorProto.FLOAT, b.shapes["x"])]
    outputs = [helper.make_tensor_value_info(output, TensorProto.FLOAT, b.shapes[output])]
    used = {name for node in b.nodes for name in node.input}
    initializers = [tensor for tensor in b.initializers if tensor.name in used]
    model = helper.make_model(helper.make_graph(b.nodes, "g%s" % seed, inputs, outputs, initializers),
                              opset_imports=[helper.make_opsetid("", OPSET), helper.make_opsetid("com.microsoft", 1)])
    model.ir_version = 8
    onnx.checker.check_model(model)
    return model, b.quantized


def truncated(model, output):
    """The model cut to what `output` needs, with `output` its only output; None for a tensor that is not
    float data (a shape computation) or is the whole model's output already."""
    if output == model.graph.output[0].name:
        return None
    needed, nodes = {output}, []
    for node in reversed(model.graph.node):
        if needed & set(node.output):
            nodes.insert(0, node)
            needed |= set(node.input)
    inferred = onnx.shape_inference.infer_shapes(helper.make_model(
        helper.make_graph(nodes, model.graph.name, model.graph.input, [helper.make_empty_tensor_value_info(output)],
                          [t for t in model.graph.initializer if t.name in needed]),
        opset_imports=model.opset_import))
    known = {info.name: info for info in inferred.graph.value_info}
    if output not in known or known[output].type.tensor_type.elem_type != TensorProto.FLOAT:
        return None
    del inferred.graph.output[:]
    inferred.graph.output.append(known[output])
    del inferred.graph.value_info[:]
    inferred.ir_version = model.ir_version
    return inferred


def shown(tensor):
    """An initializer in a description: its values where it is a few integers, else its shape."""
    if tensor.data_type == TensorProto.INT64 and np.prod(tensor.dims) <= 8:
        return "=%s" % numpy_helper.to_array(tensor).tolist()
    return list(tensor.dims)


def description(model):
    """The graph in one line per node, with the input's and the initializers' shapes."""
    shapes = {t.name: shown(t) for t in model.graph.initializer}
    lines = ["input x %s" % [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim]]
    for node in model.graph.node:
        attributes = ", ".join("%s=%s" % (a.name, helper.get_attribute_value(a)) for a in node.attribute)
        operands = ", ".join("%s%s" % (n, shapes[n] if n in shapes else "") for n in node.input)
        lines.append("%s = %s(%s)%s" % (", ".join(node.output), node.op_type, operands,
                                        " {%s}" % attributes if attributes else ""))
    lines.append("output %s" % model.graph.output[0].name)
    return lines
