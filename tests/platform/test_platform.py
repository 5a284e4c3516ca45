import pytest

from zorvane import kfmx, rt
from zorvane.flatbuffers import Builder, encode, number_types
from zorvane.rt.errors import ShapePropagationError


def int_vector(builder, start, values):
    start(builder, len(values))
    for value in reversed(values):
        builder.PrependInt32(value)
    return builder.EndVector(len(values))


def one_layer_model(axis=None, block=None):
    builder = Builder(0)
    name = builder.CreateString("conv")
    shape = int_vector(builder, kfmx.LayerStartShapeVector, [1, 8, 8, 4])
    kfmx.LayerStart(builder)
    kfmx.LayerAddType(builder, kfmx.Op.conv2d)
    kfmx.LayerAddName(builder, name)
    kfmx.LayerAddShape(builder, shape)
    if axis is not None:
        kfmx.LayerAddAxis(builder, axis)
    if block is not None:
        kfmx.LayerAddBlock(builder, block)
    layer = kfmx.LayerEnd(builder)
    kfmx.ModelStartLayersVector(builder, 1)
    builder.PrependUOffsetTRelative(layer)
    layers = builder.EndVector(1)
    model_name = builder.CreateString("m")
    kfmx.ModelStart(builder)
    kfmx.ModelAddLayers(builder, layers)
    kfmx.ModelAddName(builder, model_name)
    kfmx.ModelAddBlockCount(builder, 0)
    builder.Finish(kfmx.ModelEnd(builder), file_identifier=b"KFMx")
    return bytes(builder.Output())


def test_model_reads_back_with_identifier():
    data = one_layer_model()
    assert data[4:8] == b"KFMx"
    model = kfmx.Model.GetRootAsModel(data, 0)
    assert model.LayersLength() == 1 and model.Name() == b"m"
    layer = model.Layers(0)
    assert (layer.Name(), layer.Type()) == (b"conv", 60)
    assert layer.ShapeAsNumpy().tolist() == [1, 8, 8, 4]


@pytest.mark.parametrize("value", [0, 3])
def test_scalars_written_when_present_read_back_even_at_zero(value):
    layer = kfmx.Model.GetRootAsModel(one_layer_model(axis=value, block=value), 0).Layers(0)
    assert (layer.Axis(), layer.Block()) == (value, value)


def test_absent_scalars_read_back_absent():
    data = one_layer_model()
    layer = kfmx.Model.GetRootAsModel(data, 0).Layers(0)
    assert (layer.Axis(), layer.Block(), layer.Datatype(), layer.PanelSize()) == (None, None, None, None)
    assert kfmx.Model.GetRootAsModel(data, 0).BlockCount() == 0


@pytest.mark.parametrize(
    "member, code",
    [("input", 1), ("constant", 2), ("shuffle", 13), ("subtract", 21), ("conv2d", 60), ("pool2d", 61),
     ("reduce_product", 74), ("gru", 100), ("batchnorm", 102), ("svm_soft_probability", 123)],
)
def test_layer_type_codes(member, code):
    assert getattr(kfmx.Op, member) == code


def test_members_without_a_code_stay_outside_the_table():
    uncoded = ["none", "dense", "linear", "dequant", "quant", "exp", "log", "leaky_relu", "pow", "prelu",
               "resize", "swish", "copy", "deconv2d"]
    values = [getattr(kfmx.Op, name) for name in uncoded]
    table = {1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 40, 41, 42, 43, 44, 50, 60, 61, 70, 71, 72,
             73, 74, 100, 101, 102, 110, 120, 121, 122, 123, 124}
    assert len(set(values)) == len(values) and not set(values) & table


def test_datatypes_are_distinct():
    names = ["I8", "U8", "I16", "U16", "I32", "U32", "I64", "U64", "F32", "F64"]
    assert len({getattr(kfmx.Datatype, n) for n in names}) == 10


def test_builder_layer_offers_what_the_writer_uses():
    builder = Builder(0)
    builder.StartVector(4, 2, 4)
    builder.PrependUint32(7)
    builder.PrependUint32(5)
    assert builder.EndVector(2) > 0
    assert number_types.Uint8Flags.bytewidth == 1 and callable(encode.Write)
    assert builder.Head() == builder.head and builder.minalign >= 4


def test_runtime_layer():
    assert isinstance(rt.version(), str) and rt.version()
    error = ShapePropagationError("graph", "node_a")
    assert (error.graph, error.node_name) == ("graph", "node_a") and "node_a" in str(error)
