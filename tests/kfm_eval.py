"""A small NumPy evaluator of KFM model files, for numeric tests.

    evaluate(kfm_bytes, {input_name: array}) -> {output_name: array}

Layers run in index order on real values. Quantized layers (those with a scale
and a zero point) are evaluated in the real domain: quantized constants and
inputs are dequantized on reading, every quantized layer's result is rounded to
its own grid and clamped to its element type, and quantized outputs are handed
back in their integer type, as a runtime would give them. Other integer layers
drop the fraction of their result.

Conventions of the file, as the writer and its emitters lay them out:
- tensors are channels-last (N, H, W, C); list parameters travel in a
  parameter tensor's shape vector, scalars in its one data element;
- conv2d filters are [kh, kw, cin, cout] (groups 1) or [kh, kw, cout, cin / groups] (any other
  group count; depthwise layers [kh, kw, cout, 1]); deconv2d filters are [kh, kw, cin, cout];
- "head"/"tail" are the amounts added before/after each dimension (conv2d,
  pool2d, pad) or cropped off the full result (deconv2d);
- linear weights are [units, inputs], the product A x B^T plus the bias; dense weights are
  [inputs, units], the product A x B plus the bias.
"""
import numpy as np

from zorvane import kfmx

OP_NAMES = {value: name for name, value in vars(kfmx.Op).items() if not name.startswith("_")}
INTEGER_TYPES = {
    kfmx.Datatype.I8: np.int8, kfmx.Datatype.U8: np.uint8, kfmx.Datatype.I16: np.int16,
    kfmx.Datatype.U16: np.uint16, kfmx.Datatype.I32: np.int32, kfmx.Datatype.U32: np.uint32,
    kfmx.Datatype.I64: np.int64, kfmx.Datatype.U64: np.uint64,
}


class Layer:
    """One layer of the file: type, shape, inputs, parameters and quantization."""

    def __init__(self, table):
        self.table = table
        self.op = OP_NAMES.get(table.Type(), table.Type())
        self.name = table.Name().decode()
        self.shape = [int(v) for v in shape_of(table)]
        self.inputs = [int(table.Inputs(i)) for i in range(table.InputsLength())]
        self.params = {}
        for i in range(table.ParamsLength()):
            tensor = table.Params(i)
            self.params[tensor.Name().decode()] = tensor
        self.datatype = table.Datatype()
        self.scale = table.ScaleAsNumpy() if table.ScaleLength() else None
        self.zero = table.ZeroAsNumpy() if table.ZeroLength() else None
        self.axis = table.Axis()

    @property
    def quantized(self):
        return self.scale is not None and self.zero is not None and self.datatype in INTEGER_TYPES

    def has(self, name):
        return name in self.params

    def ints(self, name):
        """A list parameter: its shape vector."""
        return [int(v) for v in shape_of(self.params[name])]

    def scalar(self, name):
        """A one-value parameter, from whichever data vector holds it."""
        values = tensor_values(self.params[name])
        return values[0]

    def text(self, name):
        return self.scalar(name)


def shape_of(table):
    return table.ShapeAsNumpy() if table.ShapeLength() else []


def tensor_values(tensor):
    """The data vector of a parameter tensor that holds one: texts or numbers."""
    if tensor.DataStrLength():
        return [tensor.DataStr(i).decode() for i in range(tensor.DataStrLength())]
    for length, values in (("DataF32Length", "DataF32AsNumpy"), ("DataI16Length", "DataI16AsNumpy"),
                           ("DataI32Length", "DataI32AsNumpy"), ("DataI8Length", "DataI8AsNumpy"),
                           ("DataRawLength", "DataRawAsNumpy")):
        if getattr(tensor, length)():
            return getattr(tensor, values)()
    raise ValueError("tensor %s holds no data" % tensor.Name().decode())


def stored_array(layer):
    tensor = layer.params["data"]
    return np.asarray(tensor_values(tensor)).reshape(shape_of(tensor))


# Real values and the integer grid of a quantized layer.

def quant_parameters(layer, rank):
    """Scale and zero point, shaped to broadcast along the layer's quantized axis."""
    scale = np.asarray(layer.scale, np.float64)
    zero = np.asarray(layer.zero, np.float64)
    if scale.size > 1 or zero.size > 1:
        axis = layer.axis if layer.axis is not None else rank - 1
        shape = [1] * rank
        shape[axis] = -1
        scale, zero = scale.reshape(shape), zero.reshape(shape)
    return scale, zero


def dequantize(layer, values):
    scale, zero = quant_parameters(layer, np.ndim(values))
    return (np.asarray(values, np.float64) - zero) * scale


def quantize(layer, values):
    scale, zero = quant_parameters(layer, np.ndim(values))
    info = np.iinfo(INTEGER_TYPES[layer.datatype])
    return np.clip(np.round(values / scale) + zero, info.min, info.max)


def to_grid(layer, values):
    """A quantized layer's result as the runtime stores it: on its grid and in its range."""
    return dequantize(layer, quantize(layer, values))


# Layer kinds.

ACTIVATIONS = {
    "linear": lambda x: x,
    "none": lambda x: x,
    "relu": lambda x: np.maximum(x, 0),
    "relu6": lambda x: np.clip(x, 0, 6),
    "relu_n1_to_1": lambda x: np.clip(x, -1, 1),
    "tanh": np.tanh,
    "sigmoid": lambda x: 1 / (1 + np.exp(-x)),
}

UNARY = {
    "abs": np.abs, "sqrt": np.sqrt, "exp": np.exp, "log": np.log, "cos": np.cos, "sin": np.sin,
    "neg": np.negative, "tanh": np.tanh, "relu": ACTIVATIONS["relu"], "relu6": ACTIVATIONS["relu6"],
    "sigmoid": ACTIVATIONS["sigmoid"], "elu": lambda x: np.where(x > 0, x, np.expm1(np.minimum(x, 0))),
    "quant": lambda x: x, "dequant": lambda x: x,
}

BINARY = {
    "add": np.add, "subtract": np.subtract, "multiply": np.multiply, "divide": np.divide, "pow": np.power,
}


def spatial(values, rank=4):
    """The height and width entries of a two- or four-entry window list."""
    return list(values[1:3]) if len(values) == rank else list(values[:2])


def padding(layer):
    if not (layer.has("head") and layer.has("tail")):
        return [0, 0], [0, 0]
    return spatial(layer.ints("head")), spatial(layer.ints("tail"))


def windows(x, kernel, strides, dilations, out_hw):
    """Views [N, OH, OW, KH, KW, C] of x (already padded) under each output position."""
    (kh, kw), (sh, sw), (dh, dw), (oh, ow) = kernel, strides, dilations, out_hw
    rows = np.arange(oh)[:, None] * sh + np.arange(kh)[None, :] * dh
    cols = np.arange(ow)[:, None] * sw + np.arange(kw)[None, :] * dw
    return x[:, rows[:, None, :, None], cols[None, :, None, :], :]


def conv2d(layer, x, w, bias=None):
    (top, left), (bottom, right) = padding(layer)
    strides = spatial(layer.ints("strides"))
    dilations = spatial(layer.ints("dilations"))
    groups = int(layer.scalar("groups"))
    out_h, out_w, cout = layer.shape[1], layer.shape[2], layer.shape[3]
    x = np.pad(x, [(0, 0), (top, bottom), (left, right), (0, 0)])
    patches = windows(x, w.shape[:2], strides, dilations, (out_h, out_w))
    cin = x.shape[3]
    if groups == 1:
        y = np.einsum("nhwijc,ijco->nhwo", patches, w)
    else:
        # [kh, kw, cout, cin / groups]; output channel o belongs to group o // (cout / groups)
        grouped = patches.reshape(*patches.shape[:5], groups, cin // groups)
        weights = w.reshape(w.shape[0], w.shape[1], groups, cout // groups, w.shape[3])
        y = np.einsum("nhwijgc,ijgoc->nhwgo", grouped, weights).reshape(*patches.shape[:3], cout)
    if bias is not None:
        y = y + bias
    return ACTIVATIONS[layer.text("activation")](y)


def deconv2d(layer, x, w, bias=None):
    (top, left), _ = padding(layer)
    sh, sw = spatial(layer.ints("strides"))
    n, in_h, in_w, _ = x.shape
    kh, kw, _, cout = w.shape
    full = np.zeros((n, (in_h - 1) * sh + kh, (in_w - 1) * sw + kw, cout))
    for i in range(kh):
        for j in range(kw):
            full[:, i:i + (in_h - 1) * sh + 1:sh, j:j + (in_w - 1) * sw + 1:sw, :] += x @ w[i, j]
    out_h, out_w = layer.shape[1], layer.shape[2]
    full = np.pad(full, [(0, 0), (max(-top, 0), max(top + out_h - full.shape[1], 0)),
                         (max(-left, 0), max(left + out_w - full.shape[2], 0)), (0, 0)])
    top, left = max(top, 0), max(left, 0)
    y = full[:, top:top + out_h, left:left + out_w, :]
    if bias is not None:
        y = y + bias
    return ACTIVATIONS[layer.text("activation")](y)


def pool2d(layer, x):
    (top, left), (bottom, right) = padding(layer)
    kernel = spatial(layer.ints("ksize"))
    strides = spatial(layer.ints("strides"))
    out_hw = layer.shape[1:3]
    pads = [(0, 0), (top, bottom), (left, right), (0, 0)]
    if layer.text("pooling") == "MAXIMUM":
        padded = np.pad(x, pads, constant_values=-np.inf)
        return windows(padded, kernel, strides, [1, 1], out_hw).max(axis=(3, 4))
    # the average counts only the window's cells inside the input
    sums = windows(np.pad(x, pads), kernel, strides, [1, 1], out_hw).sum(axis=(3, 4))
    ones = np.pad(np.ones((1,) + x.shape[1:3] + (1,)), pads)
    counts = windows(ones, kernel, strides, [1, 1], out_hw).sum(axis=(3, 4))
    return sums / counts


def linear(layer, a, b, bias):
    # the layer reads its weight as [units, inputs]
    if b.ndim != 2:
        raise AssertionError("layer %s (linear) reads a weight of shape %s, not [units, inputs]"
                             % (layer.name, list(b.shape)))
    return dense(layer, a, b.T, bias)


def dense(layer, a, b, bias):
    y = a.reshape(-1, b.shape[0]) @ b + bias
    return ACTIVATIONS[layer.text("activation")](y.reshape(layer.shape))


def matmul(layer, a, b):
    if layer.has("transpose_a"):
        a = np.swapaxes(a, -1, -2)
    if layer.has("transpose_b"):
        b = np.swapaxes(b, -1, -2)
    return a @ b


def pad(layer, x):
    # a quantized pad holds its fill value on its own integer grid, read along its axis
    value = layer.scalar("value")
    pads = list(zip(layer.ints("head"), layer.ints("tail")))
    if not layer.quantized:
        return np.pad(x, pads, constant_values=float(value))
    padded = np.pad(np.zeros(x.shape, bool), pads, constant_values=True)
    return np.where(padded, dequantize(layer, np.full(padded.shape, float(value))), np.pad(x, pads))


def slice_layer(layer, x):
    cuts = [slice(None)] * x.ndim
    for axis, begin, end, step in zip(layer.ints("axes"), layer.ints("head"), layer.ints("tail"),
                                      layer.ints("strides")):
        # a backward slice ending at -1 runs through element 0
        cuts[axis] = slice(begin, None if step < 0 and end < 0 else end, step)
    return x[tuple(cuts)]


def softmax(layer, x):
    axes = tuple(layer.ints("axes")) or (-1,)
    shifted = np.exp(x - x.max(axis=axes, keepdims=True))
    return shifted / shifted.sum(axis=axes, keepdims=True)


REDUCTIONS = {"reduce_sum": np.sum, "reduce_min": np.min, "reduce_max": np.max, "reduce_mean": np.mean,
              "reduce_product": np.prod}


def reduce(layer, x):
    axes = tuple(axis % x.ndim for axis in set(layer.ints("axes")))
    return REDUCTIONS[layer.op](x, axis=axes).reshape(layer.shape)


def resize(layer, x):
    """Height and width resized as the engine resizes: source positions in float32 at in / out (or
    (in - 1) / (out - 1) with align_corners), half-pixel centres shifting them by half a pixel; nearest
    rounds half away from zero with align_corners and down without."""
    out_h, out_w = layer.shape[1:3]
    align, half = int(layer.scalar("align_corners")), int(layer.scalar("half_pixel_centers"))
    nearest = int(layer.scalar("mode")) == 0

    def sources(out_size, in_size):
        if align and out_size > 1:
            scale = np.float32(in_size - 1) / np.float32(out_size - 1)
        else:
            scale = np.float32(in_size) / np.float32(out_size)
        positions = np.arange(out_size, dtype=np.float32)
        if nearest:
            source = (positions + np.float32(0.5 if half else 0.0)) * scale
            index = np.floor(source)
            if align:
                index = index + (source - index >= 0.5)
            return np.clip(index, 0, in_size - 1).astype(int)
        return (positions + np.float32(0.5)) * scale - np.float32(0.5) if half else positions * scale

    rows, cols = sources(out_h, x.shape[1]), sources(out_w, x.shape[2])
    if nearest:
        return x[:, rows][:, :, cols]
    return bilinear(x, rows.astype(np.float64), cols.astype(np.float64))


def bilinear(x, rows, cols):
    def bounds(source, size):
        low = np.maximum(np.floor(source), 0)
        high = np.minimum(np.ceil(source), size - 1)
        return low.astype(int), high.astype(int), source - low

    top, bottom, dy = bounds(rows, x.shape[1])
    left, right, dx = bounds(cols, x.shape[2])
    dy, dx = dy[None, :, None, None], dx[None, None, :, None]
    upper = x[:, top][:, :, left] * (1 - dx) + x[:, top][:, :, right] * dx
    lower = x[:, bottom][:, :, left] * (1 - dx) + x[:, bottom][:, :, right] * dx
    return upper * (1 - dy) + lower * dy


def swish(layer, x):
    if int(layer.scalar("hard")):
        return x * np.clip(x + 3, 0, 6) / 6
    return x / (1 + np.exp(-float(layer.scalar("beta")) * x))


def batchnorm(x, mean, variance, offset, scale, epsilon):
    return (x - mean) / np.sqrt(variance + epsilon) * scale + offset


def compute(layer, operands):
    """One layer's real-valued result from the real values of its inputs."""
    op = layer.op
    if op in UNARY:
        return UNARY[op](operands[0])
    if op in BINARY:
        return BINARY[op](operands[0], operands[1])
    if op in REDUCTIONS:
        return reduce(layer, operands[0])
    handlers = {
        "rsqrt": lambda: 1 / np.sqrt(operands[0] + (float(layer.scalar("epsilon")) if layer.has("epsilon") else 0)),
        "leaky_relu": lambda: np.where(operands[0] >= 0, operands[0], operands[0] * float(layer.scalar("alpha"))),
        "prelu": lambda: np.where(operands[0] >= 0, operands[0], operands[0] * operands[1]),
        "swish": lambda: swish(layer, operands[0]),
        "add_n": lambda: sum(operands),
        "softmax": lambda: softmax(layer, operands[0]),
        "conv2d": lambda: conv2d(layer, *operands),
        "deconv2d": lambda: deconv2d(layer, *operands),
        "pool2d": lambda: pool2d(layer, operands[0]),
        "linear": lambda: linear(layer, *operands),
        "dense": lambda: dense(layer, *operands),
        "matmul": lambda: matmul(layer, *operands),
        "reshape": lambda: operands[0].reshape(layer.ints("shape")),
        "shuffle": lambda: np.transpose(operands[0], layer.ints("axes")),
        "concat": lambda: np.concatenate(operands, axis=int(layer.scalar("axis"))),
        "slice": lambda: slice_layer(layer, operands[0]),
        "pad": lambda: pad(layer, operands[0]),
        "resize": lambda: resize(layer, operands[0]),
        "batchnorm": lambda: batchnorm(*operands),
    }
    if op not in handlers:
        raise NotImplementedError("no evaluation for layer %s of type %s" % (layer.name, op))
    return handlers[op]()


def evaluated_layers(kfm_bytes, inputs, given=lambda layer, value: value):
    """Runs a KFM model on the given inputs: the model, its layers and each layer's real-valued result.
    `given(layer, value)` gives the value the later layers read in place of a layer's (another runtime's)."""
    model = kfmx.Model.GetRootAsModel(bytearray(kfm_bytes), 0)
    layers = [Layer(model.Layers(i)) for i in range(model.LayersLength())]
    values = []
    for layer in layers:
        values.append(given(layer, layer_value(layer, values, inputs)))
    return model, layers, values


def evaluate(kfm_bytes, inputs):
    """Runs a KFM model on the given inputs; returns its outputs by name."""
    model, layers, values = evaluated_layers(kfm_bytes, inputs)
    names = output_names(model)
    outputs = {}
    for position in range(model.OutputsLength()):
        layer = layers[model.Outputs(position)]
        value = values[model.Outputs(position)]
        if layer.quantized:
            value = quantize(layer, value).astype(INTEGER_TYPES[layer.datatype])
        outputs[names[position] if position < len(names) else layer.name] = value
    return outputs


class FedShapeError(ValueError):
    """An input fed in another shape than the file's input layer holds: the caller's fault, not the file's."""


def layer_value(layer, values, inputs):
    if layer.op == "input":
        value = np.asarray(inputs[layer.name])
        if layer.shape and list(value.shape) != layer.shape:
            raise FedShapeError("input %s is fed as %s, the file holds %s" % (layer.name, list(value.shape), layer.shape))
        if layer.quantized and np.issubdtype(value.dtype, np.integer):
            return dequantize(layer, value)
        return value.astype(np.float64)
    if layer.op in ("constant", "variable"):
        data = stored_array(layer)
        return dequantize(layer, data) if layer.quantized else data.astype(np.float64)
    operands = [values[index] for index in layer.inputs]
    result = compute(layer, operands)
    result = np.asarray(result, np.float64)
    # the file's own shape for the layer must be what its inputs give
    if layer.shape and list(result.shape) != layer.shape:
        raise AssertionError("layer %s (%s) computes shape %s, the file says %s"
                             % (layer.name, layer.op, list(result.shape), layer.shape))
    if layer.quantized:
        return to_grid(layer, result)
    # An integer layer holds whole numbers: a quotient loses its fraction, as C's division does.
    return np.trunc(result) if layer.datatype in INTEGER_TYPES else result


def output_names(model):
    for i in range(model.MetaLength()):
        resource = model.Meta(i)
        if resource.Name() == b"outputs" and resource.Meta() is not None:
            return resource.Meta().decode().split("\n")
    return []
