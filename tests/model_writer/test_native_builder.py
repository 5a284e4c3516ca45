"""The writer's strings, vectors and tables go natively into the Python builder:
they must lay out bytes exactly as the schema module would, and Python code
building in the same builder before, between and after them must still work."""
import numpy as np
import pytest
from flatbuffers import builder as published_builder

from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import BetterBuilder
from conftest import ExportGraph, decode, finish_layer_params, finish_layers, layer_view, model_layers, tensor_view

Op = kfmx.Op
F32 = np.dtype("float32")


def python_vector(builder, start, prepend, values):
    start(builder, len(values))
    for value in reversed(values):
        prepend(value)
    return builder.EndVector(len(values))


def python_input_layer(builder, name, node):
    """What export_external writes, built through the schema module."""
    shape = node["output_shape"]
    name_string = builder.CreateString(name)
    shape_vector = python_vector(builder, kfmx.LayerStartShapeVector, builder.PrependInt32, shape)
    tensor_name = builder.CreateString("shape")
    tensor_shape = python_vector(builder, kfmx.TensorStartShapeVector, builder.PrependInt32, shape)
    kfmx.TensorStart(builder)
    kfmx.TensorAddName(builder, tensor_name)
    kfmx.TensorAddShape(builder, tensor_shape)
    tensor = kfmx.TensorEnd(builder)
    params = python_vector(builder, kfmx.LayerStartParamsVector, builder.PrependUOffsetTRelative, [tensor])
    quantized = "quant_scale" in node
    if quantized:
        scale = python_vector(builder, kfmx.LayerStartScaleVector, builder.PrependFloat32, node["quant_scale"])
        zero = python_vector(builder, kfmx.LayerStartZeroVector, builder.PrependInt32, node["zero_point"].tolist())
    kfmx.LayerStart(builder)
    kfmx.LayerAddType(builder, Op.input)
    kfmx.LayerAddName(builder, name_string)
    kfmx.LayerAddShape(builder, shape_vector)
    kfmx.LayerAddParams(builder, params)
    if "block" in node:
        kfmx.LayerAddBlock(builder, node["block"])
        kfmx.LayerAddDatatype(builder, kfmx.Datatype.F32)
    if quantized:
        kfmx.LayerAddScale(builder, scale)
        kfmx.LayerAddZero(builder, zero)
        kfmx.LayerAddAxis(builder, node["quant_axis"])
    return kfmx.LayerEnd(builder)


def python_array_tensor(builder, name, array):
    """What export_tensor writes for a float32 array."""
    name_string = builder.CreateString(name)
    shape = python_vector(builder, kfmx.TensorStartShapeVector, builder.PrependInt32, list(array.shape))
    data = python_vector(builder, kfmx.TensorStartDataF32Vector, builder.PrependFloat32, array.ravel().tolist())
    kfmx.TensorStart(builder)
    kfmx.TensorAddName(builder, name_string)
    kfmx.TensorAddShape(builder, shape)
    kfmx.TensorAddDataF32(builder, data)
    return kfmx.TensorEnd(builder)


def untyped_layer(builder, exporter=None):
    """A layer of type none (the schema default) with a name and a shape."""
    name = builder.CreateString("sum")
    shape = python_vector(builder, kfmx.LayerStartShapeVector, builder.PrependInt32, [2])
    if exporter is not None:
        return exporter.generate_layer(builder, {}, Op.none, name, shape)
    kfmx.LayerStart(builder)
    kfmx.LayerAddType(builder, Op.none)
    kfmx.LayerAddName(builder, name)
    kfmx.LayerAddShape(builder, shape)
    return kfmx.LayerEnd(builder)


QUANTIZED = {"quant_scale": [0.5, 0.25], "zero_point": np.array([128, 3], np.int64), "quant_axis": 1}
NODES = [
    {"output_shape": [1, 224, 224, 3]},
    {"output_shape": [1, 4], "block": 0, "datatype": F32},
    {"output_shape": [7], **QUANTIZED},
]


@pytest.mark.parametrize("force_defaults", [False, True])
def test_native_layout_is_the_schema_modules(exporter, force_defaults):
    # Same vtables twice over, so that sharing them is compared as well.
    weights = np.arange(6, dtype=np.float32).reshape(2, 3) - 2.5
    native, python = BetterBuilder(0), BetterBuilder(0)
    for builder in (native, python):
        builder.ForceDefaults(force_defaults)
    native_layers, python_layers = [], []
    for round_ in range(2):
        for index, node in enumerate(NODES):
            name = "in%d_%d" % (round_, index)
            native_layers.append(exporter.export_external(native, None, None, name, node))
            python_layers.append(python_input_layer(python, name, node))
        exporter.export_tensor(native, "w", data=weights)
        python_array_tensor(python, "w", weights)
        native_layers.append(untyped_layer(native, exporter))
        python_layers.append(untyped_layer(python))
    finish_layers(native, native_layers)
    finish_layers(python, python_layers)
    assert bytes(native.Output()) == bytes(python.Output())


def test_python_tables_interleave_with_native_ones(tmp_path):
    """A plug-in builds its layer through the schema module around native writes."""

    class Plugin:
        def ZorvaneExporter(self, exporter):
            class Instance:
                def export_relu(self, builder, graph, layers, name, node, alt_name=None):
                    layer_name = builder.CreateString(name)
                    alpha = exporter.export_tensor(builder, "alpha", data=0.25)
                    shape = python_vector(builder, kfmx.LayerStartShapeVector, builder.PrependInt32,
                                          node["output_shape"])
                    pads = exporter.export_tensor(builder, "héad", [0, 1, 1, 0])
                    params = python_vector(builder, kfmx.LayerStartParamsVector, builder.PrependUOffsetTRelative,
                                           [alpha, pads])
                    inputs = python_vector(builder, kfmx.LayerStartInputsVector, builder.PrependUint32,
                                           [layers[node["x"]]])
                    kfmx.LayerStart(builder)
                    kfmx.LayerAddType(builder, Op.leaky_relu)
                    kfmx.LayerAddName(builder, layer_name)
                    kfmx.LayerAddShape(builder, shape)
                    kfmx.LayerAddInputs(builder, inputs)
                    kfmx.LayerAddParams(builder, params)
                    return kfmx.LayerEnd(builder)

            return Instance()

    graph = ExportGraph(inputs=["in"], outputs=["out"])
    graph.add("in", "external", [1, 4], datatype=F32)
    previous = "in"
    for index in range(6):
        op = "relu" if index % 2 else "sigmoid"
        graph.add("n%d" % index, op, [1, 4], x=previous)
        previous = "n%d" % index
    graph.add("out", "add", [1, 4], x=previous, y="in")
    graph.dz_nx_graph.add_edge("in", "out")
    from zorvane_kfm.model_writer import ZorvaneExporter

    data = ZorvaneExporter(graph, "mixed", mem_map=False, user_ops=[Plugin()]).run()
    layers = model_layers(decode(data))
    assert [layer["name"] for layer in layers] == ["in"] + ["n%d" % i for i in range(6)] + ["out"]
    for index in range(6):
        layer = layers[index + 1]
        assert layer["inputs"] == [index]
        if index % 2:
            assert layer["type"] == Op.leaky_relu
            assert layer["params"] == [
                {"name": "alpha", "shape": [1], "DataF32": [0.25]},
                {"name": "héad", "shape": [0, 1, 1, 0]},
            ]
        else:
            assert layer["type"] == Op.sigmoid and "params" not in layer
    assert layers[-1]["inputs"] == [6, 0]
    path = tmp_path / "mixed.kfm"
    path.write_bytes(data)
    read = KFMImporter(str(path)).run()
    assert list(read.predecessors("out")) == ["n5", "in"]


def test_native_write_into_an_open_python_table_is_refused(exporter, builder):
    kfmx.LayerStart(builder)
    head = builder.head
    with pytest.raises(published_builder.IsNestedError):
        exporter.export_tensor(builder, "x", data=1)
    assert builder.head == head
    kfmx.LayerAddType(builder, Op.relu)
    assert layer_view(finish_layers(builder, [kfmx.LayerEnd(builder)]).Layers(0))["type"] == Op.relu


def test_buffer_grows_while_tables_are_written(exporter, builder):
    # No reserve ahead: the byte array doubles many times, moving what it holds.
    arrays = [np.arange(37 * i, dtype=np.float32) for i in range(120)]
    tensors = []
    for index, array in enumerate(arrays):
        tensors.append(exporter.export_tensor(builder, "t%d" % index, data=array))
        tensors.append(exporter.export_tensor(builder, "s%d" % index, data=["x" * index]))
    layer = finish_layer_params(builder, tensors)
    for index, array in enumerate(arrays):
        assert tensor_view(layer.Params(2 * index)) == {
            "name": "t%d" % index, "shape": [len(array)], "DataF32": array.tolist()}
        assert tensor_view(layer.Params(2 * index + 1))["DataStr"] == ["x" * index]


def test_export_grows_past_its_reserve():
    """A plug-in writes far more than the graph's constants, which the exporter reserved for."""
    big = np.random.default_rng(0).standard_normal(3_000_000).astype(np.float32)

    class Plugin:
        def ZorvaneExporter(self, exporter):
            class Instance:
                def export_relu(self, builder, graph, layers, name, node, alt_name=None):
                    params = exporter.export_tensor(builder, "table", data=big)
                    inputs = python_vector(builder, kfmx.LayerStartInputsVector, builder.PrependUint32,
                                           [layers[node["x"]]])
                    params = python_vector(builder, kfmx.LayerStartParamsVector, builder.PrependUOffsetTRelative,
                                           [params])
                    layer_name = builder.CreateString(name)
                    shape = python_vector(builder, kfmx.LayerStartShapeVector, builder.PrependInt32, [1])
                    return exporter.generate_layer(builder, node, Op.relu, layer_name, shape, inputs, params)

            return Instance()

    from zorvane_kfm.model_writer import ZorvaneExporter

    graph = ExportGraph(inputs=["in"], outputs=["out"])
    graph.add("in", "external", [1])
    graph.add("r", "relu", [1], x="in")
    graph.add("out", "sigmoid", [1], x="r")
    model = decode(ZorvaneExporter(graph, "big", mem_map=False, user_ops=[Plugin()]).run())
    relu = model.Layers(1)
    np.testing.assert_array_equal(relu.Params(0).DataF32AsNumpy(), big)
    assert layer_view(model.Layers(2)) == {"type": Op.sigmoid, "name": "out", "shape": [1], "inputs": [1]}


@pytest.mark.parametrize("text", ["", "relu", "ü名前 ✓", "a\x00b", "\U0001f600" * 40])
def test_strings(exporter, builder, text):
    tensors = [
        exporter.export_tensor(builder, text, data=text),
        exporter.export_tensor(builder, "texts", data=[text, "", text]),
    ]
    layer = finish_layer_params(builder, tensors)
    assert tensor_view(layer.Params(0)) == {"name": text, "shape": [1], "DataStr": [text]}
    assert tensor_view(layer.Params(1))["DataStr"] == [text, "", text]


def test_text_that_cannot_be_encoded_leaves_the_builder_usable(exporter, builder):
    with pytest.raises(UnicodeEncodeError):
        exporter.export_tensor(builder, "bad", data="\ud800")
    assert builder.nested is False
    layer = finish_layer_params(builder, [exporter.export_tensor(builder, "good", data="ok")])
    assert tensor_view(layer.Params(0))["DataStr"] == ["ok"]


def test_cleared_builder_starts_afresh(exporter, builder):
    exporter.export_tensor(builder, "first", [1, 2])
    builder.Clear()
    layer = finish_layer_params(builder, [exporter.export_tensor(builder, "second", [3])])
    assert tensor_view(layer.Params(0)) == {"name": "second", "shape": [3]}


def test_many_layers_share_their_vtables(tmp_path):
    from zorvane_kfm.model_writer import ZorvaneExporter

    count = 3000
    graph = ExportGraph(inputs=["in"], outputs=["r%d" % (count - 1)])
    graph.add("in", "external", [1, 8], datatype=F32)
    previous = "in"
    for index in range(count):
        graph.add("r%d" % index, "relu", [1, 8], x=previous, datatype=F32)
        previous = "r%d" % index
    data = bytes(ZorvaneExporter(graph, "chain", mem_map=False).run())
    model = decode(data)
    assert model.LayersLength() == count + 1
    vtables = set()
    for index in range(1, count + 1):
        layer = model.Layers(index)
        assert layer_view(layer) == {"type": Op.relu, "name": "r%d" % (index - 1), "shape": [1, 8],
                                     "inputs": [index - 1], "datatype": kfmx.Datatype.F32}
        position = layer._tab.Pos
        vtables.add(position - int.from_bytes(data[position:position + 4], "little", signed=True))
    assert len(vtables) == 1
    path = tmp_path / "chain.kfm"
    path.write_bytes(data)
    assert len(KFMImporter(str(path)).run().nodes) == count + 1


def test_offset_past_the_written_data_is_refused_as_the_builder_refuses_it(exporter, builder):
    name = builder.CreateString("n")
    head = builder.head
    with pytest.raises(published_builder.OffsetArithmeticError):
        exporter.generate_layer(builder, {}, Op.relu, name, 10**6)
    assert builder.head == head and builder.nested is False
