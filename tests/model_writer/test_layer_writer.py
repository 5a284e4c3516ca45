import warnings

import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm import model_writer
from conftest import finish_layers, layer_view

ELEMENT_TYPES = [
    ("int8", "Int8Flags", "I8"),
    ("uint8", "Uint8Flags", "U8"),
    ("int16", "Int16Flags", "I16"),
    ("uint16", "Uint16Flags", "U16"),
    ("int32", "Int32Flags", "I32"),
    ("uint32", "Uint32Flags", "U32"),
    ("int64", "Int64Flags", "I64"),
    ("uint64", "Uint64Flags", "U64"),
    ("float32", "Float32Flags", "F32"),
    ("float64", "Float64Flags", "F64"),
]


def test_element_type_tables():
    assert list(model_writer.type_flags) == [np.dtype(name) for name, _, _ in ELEMENT_TYPES]
    assert list(model_writer.dtype_flags) == list(model_writer.type_flags)
    for name, flags, datatype in ELEMENT_TYPES:
        assert model_writer.type_flags[np.dtype(name)] is getattr(model_writer.nt, flags)
        assert model_writer.dtype_flags[np.dtype(name)] == getattr(kfmx.Datatype, datatype)
    assert model_writer.kfmx is kfmx


def test_better_builder_is_a_builder_subclass():
    assert issubclass(model_writer.BetterBuilder, model_writer.Builder)

    class PluginBuilder(model_writer.BetterBuilder):
        pass

    builder = PluginBuilder(0)
    kfmx.ModelStart(builder)
    builder.FinishWithFileIdentifierx(kfmx.ModelEnd(builder), "KFMx")
    data = bytes(builder.Output())
    assert data[4:8] == b"KFMx" and int.from_bytes(data[:4], "little") > 7


@pytest.mark.parametrize("fid", [None, "KFM", "KFMxx", "", "KFM\u00e9", "\u20ac\u20ac\u20ac\u20ac"])
def test_file_identifier_must_have_four_characters(builder, fid):
    with pytest.raises(ValueError, match="^fid must be 4 chars$"):
        builder.FinishWithFileIdentifierx(0, fid)


def write_layer(exporter, builder, node, inputs=None, params=None):
    name = builder.CreateString("n")
    shape = builder.CreateNumpyVector(np.array([1, 2], dtype=np.int32))
    if inputs is not None:
        inputs = builder.CreateNumpyVector(np.array(inputs, dtype=np.uint32))
    offset = exporter.generate_layer(builder, node, kfmx.Op.relu, name, shape, inputs, params)
    return layer_view(finish_layers(builder, [offset]).Layers(0))


BASE = {"type": kfmx.Op.relu, "name": "n", "shape": [1, 2]}


@pytest.mark.parametrize(
    "node, inputs, expected",
    [
        ({"op": "relu"}, None, {}),
        ({"op": "relu"}, [4, 0], {"inputs": [4, 0]}),
        ({"block": 0, "datatype": np.dtype("int8")}, None, {"block": 0, "datatype": kfmx.Datatype.I8}),
        ({"datatype": np.float32}, None, {"datatype": kfmx.Datatype.F32}),
        ({"quant_axis": 0}, None, {"axis": 0}),
        ({"quant_axis": 2, "quant_scale": [0.5]}, None, {"axis": 2}),
        (
            {"quant_scale": np.array([0.5, 0.25]), "zero_point": np.array([128, 3], dtype=np.int64)},
            None,
            {"scale": [0.5, 0.25], "zero": [128, 3]},
        ),
    ],
)
def test_generate_layer_fields(exporter, builder, node, inputs, expected):
    assert write_layer(exporter, builder, node, inputs) == {**BASE, **expected}


@pytest.mark.parametrize("datatype", [np.dtype("float16"), np.dtype(bool)])
def test_generate_layer_refuses_unknown_element_type(exporter, builder, datatype):
    with pytest.raises(KeyError) as error:
        write_layer(exporter, builder, {"datatype": datatype})
    assert error.value.args == (datatype,)


@pytest.mark.parametrize("node", [{"block": 1 << 31}, {"zero_point": np.array([1 << 40]), "quant_scale": [1.0]}])
def test_generate_layer_refuses_values_that_do_not_fit(exporter, builder, node):
    with pytest.raises(ValueError, match="does not fit int32"):
        write_layer(exporter, builder, node)


@pytest.mark.parametrize("node, key", [
    ({"quant_scale": np.array([0.5], np.complex64), "zero_point": np.array([3])}, "quant_scale"),
    ({"quant_scale": np.array([0.5]), "zero_point": np.zeros(0, np.complex64)}, "zero_point"),
])
def test_generate_layer_refuses_complex_quantization_without_a_warning(exporter, builder, node, key):
    # numpy's cast would drop the imaginary part with a ComplexWarning of its own
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(ValueError, match="its %s is complex64, which a KFM file cannot hold" % key):
            write_layer(exporter, builder, node)


@pytest.mark.parametrize("alt_name, name", [(None, "in"), ("", "in"), ("image", "image")])
def test_export_external(exporter, builder, alt_name, name):
    node = {"op": "external", "output_shape": [1, 224, 224, 3], "datatype": np.dtype("uint8"), "block": 2}
    offset = exporter.export_external(builder, None, None, "in", node, alt_name)
    assert layer_view(finish_layers(builder, [offset]).Layers(0)) == {
        "type": kfmx.Op.input,
        "name": name,
        "shape": [1, 224, 224, 3],
        "params": [{"name": "shape", "shape": [1, 224, 224, 3]}],
        "block": 2,
        "datatype": kfmx.Datatype.U8,
    }


@pytest.mark.parametrize(
    "array, shape, values",
    [
        (np.array([[1.5, 2.25, 3.0]]), [1, 3], [1.5, 2.25, 3.0]),
        (np.array([7, -2], dtype=np.int32), [2], [7.0, -2.0]),
        (np.array([True, False]), [2], [1.0, 0.0]),
        (np.array(4.0), [], [4.0]),
    ],
)
def test_external_constant(exporter, builder, array, shape, values):
    before = array.copy()
    offset = exporter.export_external_constant(builder, "k", array)
    layer = layer_view(finish_layers(builder, [offset]).Layers(0))
    assert layer == {
        "type": kfmx.Op.constant,
        "name": "k",
        "shape": shape,
        "params": [{"name": "data", "shape": shape, "DataF32": values}],
    }
    assert array.dtype == before.dtype and np.array_equal(array, before)
