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
    kfmx.LayerStart(builder)
    kfmx.LayerAddType(builder, layer.type)
    if name is not None:
        kfmx.LayerAddName(builder, name)
    kfmx.LayerAddShape(builder, shape)
    if inputs is not None:
        kfmx.LayerAddInputs(builder, inputs)
    if params is not None:
        kfmx.LayerAddParams(builder, params)
    return kfmx.LayerEnd(builder)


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
