"""Small KFM files built layer by layer with the schema's Python builder."""
from dataclasses import dataclass, field

import numpy as np

from zorvane import kfmx
from zorvane.flatbuffers import Builder


@dataclass
class Param:
    name: str
    shape: list = None
    f32: list = None
    i16: list = None
    i8: list = None
    raw: list = None
    i32: list = None
    text: list = None


@dataclass
class Layer:
    type: int
    name: str
    shape: list = field(default_factory=list)
    inputs: list = None
    params: list = None


_NUMERIC = (("f32", np.float32, kfmx.TensorAddDataF32), ("i16", np.int16, kfmx.TensorAddDataI16),
            ("i8", np.int8, kfmx.TensorAddDataI8), ("raw", np.uint8, kfmx.TensorAddDataRaw),
            ("i32", np.int32, kfmx.TensorAddDataI32))


def _offsets(builder, offsets):
    builder.StartVector(4, len(offsets), 4)
    for offset in reversed(offsets):
        builder.PrependUOffsetTRelative(offset)
    return builder.EndVector(len(offsets))


def _numbers(builder, values, dtype):
    return builder.CreateNumpyVector(np.asarray(values, dtype=dtype))


def _tensor(builder, param):
    name = builder.CreateString(param.name) if param.name is not None else None
    shape = _numbers(builder, param.shape, np.int32) if param.shape is not None else None
    data = [(add, _numbers(builder, getattr(param, key), dtype))
            for key, dtype, add in _NUMERIC if getattr(param, key) is not None]
    text = _offsets(builder, [builder.CreateString(t) for t in param.text]) if param.text is not None else None
    kfmx.TensorStart(builder)
    if name is not None:
        kfmx.TensorAddName(builder, name)
    if shape is not None:
        kfmx.TensorAddShape(builder, shape)
    if text is not None:
        kfmx.TensorAddDataStr(builder, text)
    for add, vector in data:
        add(builder, vector)
    return kfmx.TensorEnd(builder)


def _layer(builder, layer):
    name = None
    if layer.name is not None:
        raw = layer.name if isinstance(layer.name, bytes) else layer.name.encode()
        name = builder.CreateString(raw)
    shape = _numbers(builder, layer.shape, np.int32)
    inputs = _numbers(builder, layer.inputs, np.uint32) if layer.inputs is not None else None
    params = _offsets(builder, [_tensor(builder, p) for p in layer.params]) if layer.params is not None else None
    return _layer_table(builder, layer.type, name, shape, inputs, params)


def _layer_table(b, code, name, shape, inputs=None, params=None):
    """A layer over offsets already in the builder (vectors many layers may share); a name of None writes none."""
    kfmx.LayerStart(b)
    kfmx.LayerAddType(b, code)
    if name is not None:
        kfmx.LayerAddName(b, name)
    kfmx.LayerAddShape(b, shape)
    if inputs is not None:
        kfmx.LayerAddInputs(b, inputs)
    if params is not None:
        kfmx.LayerAddParams(b, params)
    return kfmx.LayerEnd(b)


def model_bytes(layers, identifier=b"KFMx"):
    """A model file holding `layers` in order; `identifier` None writes none."""
    builder = Builder(0)
    layer_vector = _offsets(builder, [_layer(builder, layer) for layer in layers])
    name = builder.CreateString("test")
    kfmx.ModelStart(builder)
    kfmx.ModelAddLayers(builder, layer_vector)
    kfmx.ModelAddName(builder, name)
    root = kfmx.ModelEnd(builder)
    if identifier is None:
        builder.Finish(root)
    else:
        builder.Finish(root, file_identifier=identifier)
    return bytes(builder.Output())


def write_model(path, layers, **options):
    path.write_bytes(model_bytes(layers, **options))
    return path


def _p(name, **data):
    return Param(name, **data)


def small_layers():
    """An input, an int8 constant, an add and a concat reading one layer twice."""
    return [Layer(1, "in", [1, 4], params=[Param("shape", shape=[1, 4])]),
            Layer(2, "q", [4], params=[Param("data", shape=[4], i8=[1, -2, 3, -4])]),
            Layer(20, "add", [1, 4], inputs=[0, 1]),
            Layer(11, "cat", [1, 8], inputs=[2, 0, 2], params=[Param("axis", shape=[1], i16=[1])])]


def every_code_layers():
    """One layer of every type-code table entry, each reading earlier layers, in code order."""
    shape = [1, 8, 8, 4]
    unary = lambda code, name: Layer(code, name, shape, inputs=[0])  # noqa: E731
    binary = lambda code, name: Layer(code, name, shape, inputs=[0, 1])  # noqa: E731
    reduction = lambda code, name: Layer(code, name, [1, 4], inputs=[0],  # noqa: E731
                                         params=[_p("keep_dims", shape=[1], i16=[0]), _p("axes", shape=[1, 2])])
    skipped = lambda code, name: Layer(code, name, shape, inputs=[0])  # noqa: E731
    return [
        Layer(1, "in", shape, params=[_p("shape", shape=shape)]),
        Layer(2, "w", shape, params=[_p("data", shape=shape, f32=list(range(256)))]),
        Layer(3, "v", [4], params=[_p("data", shape=[4], f32=[1, 2, 3, 4])]),
        Layer(10, "pad", [1, 10, 10, 4], inputs=[0], params=[_p("head", shape=[0, 1, 1, 0]),
                                                             _p("tail", shape=[0, 1, 1, 0]),
                                                             _p("value", shape=[1], f32=[0.0])]),
        Layer(11, "concat", [1, 8, 8, 8], inputs=[0, 1], params=[_p("axis", shape=[1], i16=[3])]),
        Layer(12, "slice", [1, 4, 8, 4], inputs=[0], params=[_p("axes", shape=[1]), _p("head", shape=[0]),
                                                             _p("tail", shape=[4]), _p("strides", shape=[1])]),
        Layer(13, "transpose", [1, 4, 8, 8], inputs=[0], params=[_p("axes", shape=[0, 3, 1, 2])]),
        binary(20, "add"), binary(21, "sub"), binary(22, "mul"), binary(23, "div"),
        unary(30, "abs"), unary(31, "sqrt"),
        Layer(32, "rsqrt", shape, inputs=[0], params=[_p("epsilon", shape=[1], f32=[1e-3])]),
        unary(40, "sigmoid"), unary(41, "tanh"), unary(42, "relu"), unary(43, "relu6"),
        Layer(44, "softmax", shape, inputs=[0], params=[_p("axes", shape=[3])]),
        Layer(50, "matmul", [8, 8], inputs=[0, 1], params=[_p("transpose_a", shape=[1], text=["true"])]),
        Layer(60, "conv", [1, 8, 8, 4], inputs=[0, 1, 2],
              params=[_p("activation", shape=[1], text=["relu"]), _p("groups", shape=[1], i16=[1]),
                      _p("dilations", shape=[1, 1, 1, 1]), _p("strides", shape=[1, 1, 1, 1])]),
        Layer(61, "pool", [1, 4, 4, 4], inputs=[0],
              params=[_p("pooling", shape=[1], text=["MAXIMUM"]), _p("strides", shape=[1, 2, 2, 1]),
                      _p("ksize", shape=[1, 2, 2, 1])]),
        reduction(70, "sum_reduce"), reduction(71, "min_reduce"), reduction(72, "max_reduce"),
        reduction(73, "mean_reduce"), reduction(74, "prod_reduce"),
        skipped(100, "cudnn_gru"),
        Layer(101, "reshape", [1, 256], inputs=[0], params=[_p("shape", shape=[1, 256])]),
        Layer(102, "batch_normalization", shape, inputs=[0, 1, 1, 1, 1, 2]),
        skipped(110, "image_standardize"), skipped(120, "svm"), skipped(121, "svm_update_kernel"),
        skipped(122, "svm_decision_stats"), skipped(123, "svm_soft_probability"), skipped(124, "final"),
    ] + writer_type_layers()


# A code in neither table: the one an unknown layer type carries in tests.
UNKNOWN_CODE = 255


def writer_type_layers():
    """One layer of every type the writer writes beyond the 36 codes, in code order."""
    shape = [1, 8, 8, 4]
    op = kfmx.Op
    unary = lambda code, name: Layer(code, name, shape, inputs=[0])  # noqa: E731
    binary = lambda code, name: Layer(code, name, shape, inputs=[0, 1])  # noqa: E731
    fully_connected = lambda code, name: Layer(code, name, [1, 4], inputs=[0, 1, 2],  # noqa: E731
                                               params=[_p("activation", shape=[1], text=["relu"])])
    return [
        fully_connected(op.dense, "dense"), fully_connected(op.linear, "linear"),
        unary(op.dequant, "dequant"), unary(op.quant, "quant"), unary(op.exp, "exp"), unary(op.log, "log"),
        Layer(op.leaky_relu, "leaky_relu", shape, inputs=[0], params=[_p("alpha", shape=[1], f32=[0.25])]),
        binary(op.pow, "pow"), binary(op.prelu, "prelu"),
        Layer(op.resize, "resize", [1, 16, 16, 4], inputs=[0],
              params=[_p("mode", shape=[1], i16=[1]), _p("align_corners", shape=[1], i16=[0]),
                      _p("half_pixel_centers", shape=[1], i16=[1])]),
        Layer(op.swish, "swish", shape, inputs=[0],
              params=[_p("beta", shape=[1], i16=[1]), _p("hard", shape=[1], i16=[1])]),
        Layer(op.copy, "copy", shape, inputs=[2, 0]),
        Layer(op.deconv2d, "transpose_conv", [1, 16, 16, 4], inputs=[0, 1],
              params=[_p("activation", shape=[1], text=["linear"]), _p("strides", shape=[1, 2, 2, 1])]),
        unary(op.cos, "cos"), unary(op.sin, "sin"), unary(op.elu, "elu"), unary(op.neg, "neg"),
        Layer(op.add_n, "add_n", shape, inputs=[0, 1, 0]),
    ]


def shared_parameter(count, values):
    """A KFM file of `count` constant layers whose parameter is one tensor of `values` float32 values."""
    b = Builder(0)
    shared = _tensor(b, Param("data", shape=[values], f32=np.zeros(values, np.float32)))
    shape = b.CreateNumpyVector(np.asarray([values], np.int32))
    layers = []
    for i in range(count):
        name = b.CreateString("k%d" % i)
        b.StartVector(4, 1, 4)
        b.PrependUOffsetTRelative(shared)
        params = b.EndVector(1)
        kfmx.LayerStart(b)
        kfmx.LayerAddType(b, 2)
        kfmx.LayerAddName(b, name)
        kfmx.LayerAddShape(b, shape)
        kfmx.LayerAddParams(b, params)
        layers.append(kfmx.LayerEnd(b))
    b.StartVector(4, count, 4)
    for layer in reversed(layers):
        b.PrependUOffsetTRelative(layer)
    vector = b.EndVector(count)
    kfmx.ModelStart(b)
    kfmx.ModelAddLayers(b, vector)
    b.Finish(kfmx.ModelEnd(b), file_identifier=b"KFMx")
    return bytes(b.Output())


def _table_layer(b, code, name, shape, inputs=None, params=None):
    return _layer_table(b, code, b.CreateString(name), shape, inputs, params)


def _finished(b, layers):
    vector = _offsets(b, layers)
    kfmx.ModelStart(b)
    kfmx.ModelAddLayers(b, vector)
    b.Finish(kfmx.ModelEnd(b), file_identifier=b"KFMx")
    return bytes(b.Output())


def _input_layer(b, name="in"):
    shape = _numbers(b, [1, 4], np.int32)
    return _table_layer(b, 1, name, shape, params=_offsets(b, [_tensor(b, Param("shape", shape=[1, 4]))]))


def shared_pads(count, entries):
    """An input and `count` pad layers reading it whose head and tail parameters share one
    shape vector of `entries` zeros."""
    b = Builder(0)
    zeros = _numbers(b, np.zeros(entries), np.int32)
    lists = []
    for name in ("head", "tail"):
        label = b.CreateString(name)
        kfmx.TensorStart(b)
        kfmx.TensorAddName(b, label)
        kfmx.TensorAddShape(b, zeros)
        lists.append(kfmx.TensorEnd(b))
    params = _offsets(b, lists + [_tensor(b, Param("value", shape=[1], f32=[0.0]))])
    shape, inputs = _numbers(b, [1, 4], np.int32), _numbers(b, [0], np.uint32)
    layers = [_input_layer(b)] + [_table_layer(b, 10, "p%d" % i, shape, inputs, params) for i in range(count)]
    return _finished(b, layers)


def conv_of_shared_parameters(count, entries):
    """An input and a conv layer reading it whose parameter list names one "dilations"
    tensor `count` times, its shape vector `entries` ones."""
    b = Builder(0)
    dilations = _tensor(b, Param("dilations", shape=np.ones(entries)))
    params = _offsets(b, [dilations] * count)
    conv = _table_layer(b, 60, "c", _numbers(b, [1, 4], np.int32), _numbers(b, [0, 0], np.uint32), params)
    return _finished(b, [_input_layer(b), conv])


def concats_of_shared_inputs(count, entries, name, last_input=None):
    """An input named `name` and `count` concat layers whose input lists are one vector of
    `entries` references to it; then, where `last_input` names one, a second input."""
    b = Builder(0)
    inputs = _numbers(b, np.zeros(entries), np.uint32)
    params = _offsets(b, [_tensor(b, Param("axis", shape=[1], i16=[1]))])
    shape = _numbers(b, [1, 4 * entries], np.int32)
    layers = [_input_layer(b, name)] + [_table_layer(b, 11, "c%d" % i, shape, inputs, params) for i in range(count)]
    if last_input is not None:
        layers.append(_input_layer(b, last_input))
    return _finished(b, layers)
