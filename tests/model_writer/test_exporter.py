import io
import json
import re

import numpy as np
import pytest

from zorvane import kfmx, rt
from zorvane_kfm.model_writer import ZorvaneExporter
from conftest import ExportGraph, decode, model_layers, model_meta, vector

Op = kfmx.Op
F32 = kfmx.Datatype.F32
SVM_SIZES = {"K": 3, "L": 10, "D": 4}
SVM_SHAPES = {"alpha": [2, 10], "a": [3, 1], "b": [3, 1], "sv": [10, 4], "nsv": [3, 1], "rho": [3, 1], "label": [3, 1]}


def write_svm_folder(folder, sizes=SVM_SIZES, shapes=SVM_SHAPES, short=None):
    folder.mkdir(exist_ok=True)
    (folder / "kld.json").write_text(json.dumps({**sizes, "comment": "ignored"}))
    for key, shape in shapes.items():
        values = np.arange(np.prod(shape), dtype=np.float32) + len(key)
        if key == short:
            values = values[:-1]
        (folder / (key + ".bin")).write_bytes(values.tobytes())
    return folder


def network():
    """Two inputs, a constant, an add, a copy target and a relu named "output"."""
    graph = ExportGraph(inputs=["in", "in2"], outputs=["output"])
    graph.add("in", "external", [1, 4], datatype=np.dtype("float32"))
    graph.add("in2", "external", [1, 4], datatype=np.dtype("float32"))
    graph.add("w", "constant", [1, 4], datatype=np.dtype("float32"))
    graph.add("sum", "add", [1, 4], x="in", y="w", datatype=np.dtype("float32"))
    graph.dz_nx_graph.add_edge("w", "sum")
    graph.add("mix", "add", [1, 4], x="sum", y="in2")
    graph.dz_nx_graph.add_edge("in2", "mix")
    graph.add("state", "constant", [1, 4])
    graph.add("output", "relu", [1, 4], x="mix")
    graph.add("odd", "floor", [1, 4], x="mix")
    graph.tensor_dict = {"w": np.full((1, 4), 0.5, np.float32), "state": np.ones((1, 4), np.float32)}
    return graph


def export(graph, **options):
    exporter = ZorvaneExporter(graph, "net", **options)
    return exporter, decode(exporter.run())


def by_name(layers):
    return {layer["name"]: layer for layer in layers}


def names_of(layers, indices):
    return [layers[i]["name"] for i in indices]


def test_full_export(tmp_path, capsys):
    graph = network()
    folder = write_svm_folder(tmp_path / "svm")
    exporter, model = export(
        graph,
        copy_layers=[("output", "state")],
        ext_constants={"ext": np.array([[1.5, 2.25, 3.0]])},
        labels=["cat", "dog"],
        input_names=["image", "aux"],
        output_names=["probs"],
        svm=str(folder),
        normalization="imagenet",
    )
    layers = model_layers(model)
    named = by_name(layers)
    index = {layer["name"]: i for i, layer in enumerate(layers)}

    assert graph.optimized == 1
    assert model.Name() == b"net" and model.Creator() == ("ZorvaneRT %s for Python" % rt.version()).encode()
    assert [model.Labels(i) for i in range(model.LabelsLength())] == [b"cat", b"dog"]
    assert model.BlockSize() == 1024 and model.BlockCount() is not None
    assert names_of(layers, vector(model, "Inputs")) == ["image", "aux"]
    assert names_of(layers, vector(model, "Outputs")) == ["probs"]
    assert model_meta(model) == [
        ("alias_output", index["probs"].to_bytes(4, "little")),
        ("image_normalization", "imagenet"),
        ("outputs", "probs"),
    ]

    # External constants come first, the SVM head last; "odd" has no emitter.
    assert layers[0]["name"] == "ext" and layers[-1]["name"] == "svm_output"
    assert capsys.readouterr().out.splitlines()[-1] == "WARNING: unsupported op floor"
    assert "odd" not in named and len(layers) == 1 + 8 + 10

    expected = {
        "ext": {"type": Op.constant, "shape": [1, 3], "params": [{"name": "data", "shape": [1, 3], "DataF32": [1.5, 2.25, 3.0]}]},
        "image": {"type": Op.input, "shape": [1, 4], "params": [{"name": "shape", "shape": [1, 4]}], "datatype": F32},
        "w": {"type": Op.constant, "shape": [1, 4], "datatype": F32, "params": [{"name": "data", "shape": [1, 4], "DataF32": [0.5] * 4}]},
        "sum": {"type": Op.add, "inputs": ["in", "w"], "datatype": F32},
        "mix": {"type": Op.add, "inputs": ["sum", "in2"]},
        "state": {"type": Op.variable, "params": [{"name": "data", "shape": [1, 4], "DataF32": [0.0] * 4}]},
        "probs": {"type": Op.relu, "inputs": ["mix"]},
        "zq_output_copy": {"type": Op.copy, "inputs": ["state", "output"]},
        "svm_kernel": {"type": Op.svm_update_kernel, "shape": [3, 10], "inputs": ["output", "svm_sv", "svm_nsv"]},
        "svm_decision": {"type": Op.svm_decision_stats, "shape": [3, 1], "inputs": ["svm_kernel", "svm_alpha", "svm_rho"]},
        "svm_output": {"type": Op.svm_soft_probability, "shape": [3, 1], "inputs": ["svm_decision", "svm_a", "svm_b"]},
    }
    own_index = {**index, "in": index["image"], "in2": index["aux"], "output": index["probs"]}
    for name, fields in expected.items():
        layer = named[name]
        for key, value in fields.items():
            if key == "inputs":
                value = [own_index[n] for n in value]
            assert layer[key] == value, (name, key)
    for key, shape in SVM_SHAPES.items():
        layer = named["svm_" + key]
        assert set(layer) == {"type", "name", "shape", "params"} and layer["shape"] == shape
        assert layer["params"][0]["DataF32"] == (np.arange(np.prod(shape)) + len(key)).tolist()
    assert [layers[i]["name"] for i in range(len(layers) - 10, len(layers))] == [
        "svm_alpha", "svm_a", "svm_b", "svm_sv", "svm_nsv", "svm_rho", "svm_label",
        "svm_kernel", "svm_decision", "svm_output",
    ]

    # Planned layers carry blocks; constants and copies do not.
    assert all("block" in named[n] for n in ("image", "aux", "sum", "mix", "probs", "state"))
    assert all("block" not in named[n] for n in ("w", "zq_output_copy", "ext", "svm_kernel"))
    assert exporter.input_names == ["image", "aux"] and exporter.output_names == ["probs"]
    assert exporter.save_layers == ["state"]


def test_defaults_write_no_aliases_labels_or_blocks_without_planning():
    graph = network()
    _, model = export(graph, mem_map=False)
    layers = model_layers(model)
    assert model_meta(model) == [("image_normalization", "none"), ("outputs", "output")]
    assert model.LabelsIsNone() and model.BlockCount() is None and model.BlockSize() is None
    assert all("block" not in layer for layer in layers)
    assert names_of(layers, vector(model, "Inputs")) == ["in", "in2"]


def test_empty_labels_give_empty_vector():
    _, model = export(network(), labels=[])
    assert not model.LabelsIsNone() and model.LabelsLength() == 0


@pytest.mark.parametrize(
    "input_names, output_names, lines, inputs, outputs",
    [
        # A layer's own name given again renames nothing: no alias is written for it.
        (None, ["output"], [], ["in", "in2"], ["output"]),
        (["in", "aux"], None, [], ["in", "aux"], ["output"]),
        (["image", "aux"], None, [], ["image", "aux"], ["output"]),
    ],
)
def test_alternative_names(capsys, input_names, output_names, lines, inputs, outputs):
    exporter, model = export(network(), mem_map=False, input_names=input_names, output_names=output_names)
    assert capsys.readouterr().out.splitlines()[:-1] == lines
    layers = model_layers(model)
    assert names_of(layers, vector(model, "Inputs")) == inputs
    assert exporter.input_names == inputs and exporter.output_names == outputs
    aliases = [name for name, _ in model_meta(model) if name.startswith("alias_")]
    assert aliases == (["alias_output"] if inputs != ["in", "in2"] else [])


# A name another layer bears, or an empty one, would leave the file two layers of one name or a layer of
# none: refused before anything is planned or written, never written with the own names instead.
@pytest.mark.parametrize("input_names, output_names, message", [
    (["image", "sum"], None, "input_names[1] is 'sum', the name of another layer of the model"),
    (None, ["in2"], "output_names[0] is 'in2', the name of another layer of the model"),
    (["", "aux"], None, "input_names[0] is '', empty"),
], ids=["input named as a layer", "output named as an input", "empty"])
def test_alternative_names_not_their_layers_own_are_refused(capsys, input_names, output_names, message):
    graph = network()
    with pytest.raises(ValueError, match="^" + re.escape(message) + "[:;]"):
        export(graph, mem_map=True, input_names=input_names, output_names=output_names)
    assert all("block" not in record for _, record in graph.dz_nx_graph.nodes(data=True))
    assert "Using default." not in capsys.readouterr().out


# A model input that is a model output too is one layer of one name: two names for it would leave one of
# them out of the file without a word.
@pytest.mark.parametrize("outputs, input_names, output_names, message", [
    (["in", "output"], ["v"], ["k", "w"],
     "output_names[0] is 'k', but input_names[0] gives 'v' to the same layer, model input and output 'in'"),
    (["in"], ["in_name"], ["out_name"],
     "output_names[0] is 'out_name', but input_names[0] gives 'in_name' to the same layer, model input and output "
     "'in'"),
], ids=["beside another output", "its only output"])
def test_a_model_input_that_is_an_output_takes_one_name(capsys, outputs, input_names, output_names, message):
    graph = ExportGraph(inputs=["in"], outputs=outputs)
    graph.add("in", "external", [1, 4], datatype=np.dtype("float32"))
    graph.add("output", "relu", [1, 4], x="in")
    with pytest.raises(ValueError, match="^" + re.escape(message + ": a layer takes one name; ")):
        export(graph, mem_map=False, input_names=input_names, output_names=output_names)
    assert "Using default." not in capsys.readouterr().out


# A file whose alternative names are not one for each model input or output would be written with the model's
# own names instead of those asked for: refused before anything is planned or written.
@pytest.mark.parametrize("input_names, output_names, message", [
    (["image"], None, "input_names gives 1 name, but the graph has 2 model inputs"),
    (["in", "x", "y"], None, "input_names gives 3 names, but the graph has 2 model inputs"),
    (None, ["a", "b"], "output_names gives 2 names, but the graph has 1 model output"),
])
def test_alternative_names_of_another_count_are_refused(capsys, input_names, output_names, message):
    graph = network()
    with pytest.raises(ValueError, match="^" + message + "; "):
        export(graph, mem_map=True, input_names=input_names, output_names=output_names)
    assert all("block" not in record for _, record in graph.dz_nx_graph.nodes(data=True))
    assert "Planning" not in capsys.readouterr().out


# Each name becomes one layer's: a file with two layers of one name is one the model reader refuses.
@pytest.mark.parametrize("input_names, output_names, message", [
    (["a", "a"], None, "input_names[1] is 'a', the name input_names[0] gives too"),
    ([b"a", "a"], None, "input_names[1] is 'a', the name input_names[0] gives too"),
    (["a", "b"], ["b"], "output_names[0] is 'b', the name input_names[1] gives too"),
])
def test_a_name_given_to_two_nodes_is_refused(capsys, input_names, output_names, message):
    graph = network()
    with pytest.raises(ValueError, match="^" + re.escape(message + ": each layer needs a name of its own; ")):
        export(graph, mem_map=True, input_names=input_names, output_names=output_names)
    assert all("block" not in record for _, record in graph.dz_nx_graph.nodes(data=True))
    assert "Planning" not in capsys.readouterr().out


@pytest.mark.parametrize("input_names, output_names, name", [(["both"], ["both"], "both"), (None, ["out"], "out")])
def test_node_that_is_input_and_output_takes_its_one_name(input_names, output_names, name):
    graph = ExportGraph(inputs=["x"], outputs=["x"])
    graph.add("x", "external", [1, 2])
    _, model = export(graph, input_names=input_names, output_names=output_names)
    assert model_layers(model)[0]["name"] == name
    assert model_meta(model)[-1] == ("outputs", name)


def test_constant_output_with_an_alternative_name_keeps_its_own_name():
    graph = network()
    graph.orig_outputs = ["output", "w"]
    _, model = export(graph, mem_map=False, output_names=["probs", "weights"])
    layers = model_layers(model)
    assert names_of(layers, vector(model, "Outputs")) == ["probs", "w"]
    assert model_meta(model)[-1] == ("outputs", "probs\nweights")
    assert [name for name, _ in model_meta(model)[:2]] == ["alias_w", "alias_output"]


def test_external_constant_named_like_a_node_is_left_out(capsys):
    _, model = export(network(), mem_map=False, ext_constants={"a": np.zeros(2), "w": np.ones(2), "b": np.ones(1)})
    layers = model_layers(model)
    assert [layer["name"] for layer in layers[:3]] == ["a", "b", "in"]
    assert capsys.readouterr().out.splitlines()[0] == "WARNING: Unable to add w to KFM, name already in use."


class ReluPlugin:
    """A user-op plug-in writing relu layers as sigmoid."""

    def __init__(self, tag):
        self.tag = tag
        self.calls = []

    def ZorvaneExporter(self, exporter):
        plugin = self
        assert exporter.name == "net" and exporter.mem_map is False

        class Instance:
            def export_relu(self, builder, graph, layers, name, node, alt_name=None):
                plugin.calls.append(name)
                layer_name = builder.CreateString(plugin.tag)
                kfmx.LayerStartShapeVector(builder, 1)
                builder.PrependInt32(7)
                shape = builder.EndVector(1)
                return exporter.generate_layer(builder, node, Op.sigmoid, layer_name, shape)

        return Instance()


def test_first_plugin_with_the_handler_wins():
    first, second = ReluPlugin("first"), ReluPlugin("second")
    exporter, model = export(network(), mem_map=False, user_ops=[object(), first, second])
    assert len(exporter.user_ops) == 2
    assert first.calls == ["output"] and second.calls == []
    assert by_name(model_layers(model))["first"] == {"type": Op.sigmoid, "name": "first", "shape": [7]}


# 0 is no table: the layer vector would point past the end of the file.
@pytest.mark.parametrize("result", [None, -1, 0])
def test_plugin_handler_without_a_layer_is_reported(result):
    class Broken:
        class ZorvaneExporter:
            def __init__(self, exporter):
                pass

            def export_relu(self, *args):
                return result

    with pytest.raises(TypeError, match=f"export_relu returned {result} for node output"):
        export(network(), mem_map=False, user_ops=[Broken()])


class FloorExporter(ZorvaneExporter):
    """A subclass that adds an emitter for an op without a built-in one, and overrides a pipeline method."""

    def export_floor(self, builder, graph, layers, name, node, alt_name=None):
        layer_name = builder.CreateString(name)
        kfmx.LayerStartShapeVector(builder, 0)
        return self.generate_layer(builder, node, Op.none, layer_name, builder.EndVector(0))

    def export_tensor(self, builder, name, shape=None, data=None):
        return ZorvaneExporter.export_tensor(self, builder, name, shape, data)


def test_emitter_added_by_a_subclass_dispatches(capsys):
    graph = network()
    graph.orig_outputs = ["output", "odd"]
    model = decode(FloorExporter(graph, "net", mem_map=False).run())
    assert by_name(model_layers(model))["odd"]["type"] == Op.none
    assert "unsupported op floor" not in capsys.readouterr().out


@pytest.mark.parametrize("exporter_class", [ZorvaneExporter, FloorExporter])
@pytest.mark.parametrize("op", ["tensor", "svm", "external_constant", "1bad", "relu.__class__"])
def test_ops_never_reach_pipeline_methods(capsys, exporter_class, op):
    graph = network()
    graph.add("trap", op, [1, 4], x="mix")
    exporter_class(graph, "net", mem_map=False).run()
    assert "WARNING: unsupported op %s" % op in capsys.readouterr().out.splitlines()


def test_graph_without_stored_data_needs_no_tensor_dict():
    graph = ExportGraph(inputs=["in"], outputs=["out"])
    graph.add("in", "external", [1, 4]).add("out", "relu", [1, 4], x="in")
    del graph.tensor_dict
    _, model = export(graph)
    assert names_of(model_layers(model), range(2)) == ["in", "out"]


def test_unwritten_output_stops_assembly():
    graph = network()
    graph.orig_outputs = ["odd"]
    with pytest.raises(KeyError, match="odd"):
        export(graph, mem_map=False)


def test_bad_scales_stop_before_writing():
    graph = network()
    graph.dz_nx_graph.nodes["sum"]["quant_scale"] = [float("nan")]
    graph.dz_nx_graph.nodes["sum"]["zero_point"] = [0]
    with pytest.raises(ValueError, match="NaN/Inf"):
        export(graph)
    assert "block" not in graph.dz_nx_graph.nodes["sum"]


@pytest.mark.parametrize(
    "args, kwargs",
    [((), {}), ((network(),), {}), ((network(), "n") + (None,) * 13, {}), ((network(), "n"), {"colour": 1}),
     ((network(), "n"), {"name": "again"})],
)
def test_constructor_refuses_bad_arguments(args, kwargs):
    with pytest.raises(TypeError):
        ZorvaneExporter(*args, **kwargs)


def test_constructor_defaults(tmp_path):
    graph = network()
    svm = str(write_svm_folder(tmp_path / "svm"))
    exporter = ZorvaneExporter(graph, "n")
    assert (exporter.graph, exporter.name, exporter.mem_map, exporter.opt_map) == (graph, "n", True, True)
    assert exporter.save_layers == [] and exporter.copy_layers == [] and exporter.user_ops == []
    assert exporter.normalization == "none" and exporter.svm is None and exporter.labels is None
    assert exporter.alternate_input_error_message == "The alternate input has a value greater than 32768"
    positional = ZorvaneExporter(graph, "n", True, False, "p", ["s"], [("a", "b")], svm, {}, [], ["i"], ["o"], [], "x")
    assert (positional.mem_map, positional.opt_map, positional.save_map, positional.svm, positional.normalization) == (
        True, False, "p", svm, "x")


SAVE_MAP_TAKES = ("; save_map takes where to draw the memory plan: None, a file path (str, bytes or os.PathLike) or a "
                  "file object open for writing")


def closed_file():
    file = io.BytesIO()
    file.close()
    return file


# Each would take the PNG image nowhere: the exporter refuses it when made, before run plans anything.
@pytest.mark.parametrize("make, options, error, message", [
    (lambda folder: (folder / "plan.png").open("rb"), {}, ValueError,
     "save_map is BufferedReader, a file open for reading only" + SAVE_MAP_TAKES),
    (lambda folder: (folder / "plan.png").open("w"), {}, TypeError,
     "save_map is TextIOWrapper, a text file: the image is PNG bytes" + SAVE_MAP_TAKES + " in binary mode"),
    (lambda folder: io.StringIO(), {}, TypeError,
     "save_map is StringIO, a text file: the image is PNG bytes" + SAVE_MAP_TAKES + " in binary mode"),
    (lambda folder: closed_file(), {}, ValueError, "save_map is BytesIO, a closed file" + SAVE_MAP_TAKES),
    (lambda folder: str(folder / "plan.png"), {"mem_map": False}, ValueError,
     "save_map and mem_map=False exclude each other: the image draws the activation memory plan, which mem_map=False "
     "leaves out"),
    (lambda folder: io.BytesIO(), {"mem_map": np.False_}, ValueError,
     "save_map and mem_map=False exclude each other: the image draws the activation memory plan, which mem_map=False "
     "leaves out"),
], ids=["file open for reading", "text file", "StringIO", "closed file", "path without a plan", "file without a plan"])
def test_a_save_map_that_would_take_no_image_is_refused_when_the_exporter_is_made(tmp_path, make, options, error,
                                                                                   message):
    (tmp_path / "plan.png").write_bytes(b"")
    place = make(tmp_path)
    try:
        with pytest.raises(error) as refused:
            ZorvaneExporter(network(), "n", save_map=place, **options)
    finally:
        getattr(place, "close", lambda: None)()
    assert str(refused.value) == message


def test_a_binary_file_open_for_writing_takes_the_plan_as_png(tmp_path, capsys):
    with (tmp_path / "plan.png").open("wb") as place:
        export(network(), save_map=place)
    assert (tmp_path / "plan.png").read_bytes().startswith(b"\x89PNG")


class TestSvmHead:
    def run(self, folder, graph=None, **options):
        return export(graph or network(), mem_map=False, svm=str(folder), **options)

    @pytest.mark.parametrize("suffix", ["", "/"])
    def test_trailing_slash(self, tmp_path, suffix):
        folder = write_svm_folder(tmp_path / "svm")
        _, model = self.run(str(folder) + suffix)
        layers = model_layers(model)
        n = len(layers) - 10
        assert [layers[n + i]["inputs"] for i in (7, 8, 9)] == [
            [layers.index(by_name(layers)["output"]), n + 3, n + 4],
            [n + 7, n, n + 5],
            [n + 8, n + 1, n + 2],
        ]
        assert names_of(layers, vector(model, "Outputs")) == ["output"]

    def test_two_classes(self, tmp_path):
        shapes = {**SVM_SHAPES, "alpha": [1, 10], "a": [1, 1], "b": [1, 1], "rho": [1, 1], "nsv": [2, 1], "label": [2, 1]}
        folder = write_svm_folder(tmp_path / "svm", sizes={"K": 2, "L": 10, "D": 4}, shapes=shapes)
        _, model = self.run(folder)
        assert by_name(model_layers(model))["svm_alpha"]["shape"] == [1, 10]

    @pytest.mark.parametrize(
        "setup, error, match",
        [
            (lambda f: (f / "kld.json").unlink(), ValueError, "svm is '.*', which holds no kld.json; "),
            (lambda f: (f / "rho.bin").unlink(), FileNotFoundError, "rho.bin"),
            (lambda f: (f / "kld.json").write_text("{"), ValueError, "Expecting"),
            (lambda f: (f / "kld.json").write_text('{"K": 3, "L": 10}'), KeyError, "D"),
            (lambda f: (f / "kld.json").write_text('{"K": 0, "L": 10, "D": 4}'), ValueError, "K must be a positive"),
            (lambda f: (f / "sv.bin").write_bytes(b"\0" * 159), ValueError, "sv.bin holds 159 bytes; 40 float32"),
            (lambda f: (f / "sv.bin").write_bytes(b"\0" * 164), ValueError, "sv.bin holds 164 bytes; 40 float32"),
        ],
    )
    def test_bad_folders(self, tmp_path, setup, error, match):
        folder = write_svm_folder(tmp_path / "svm")
        setup(folder)
        with pytest.raises(error, match=match):
            self.run(folder)

    def test_empty_path(self):
        with pytest.raises(ValueError, match="^svm is '', which holds no kld.json; "):
            self.run("")

    def test_needs_a_layer_named_output(self, tmp_path):
        graph = network()
        graph.dz_nx_graph = __import__("networkx").relabel_nodes(graph.dz_nx_graph, {"output": "result"})
        graph.orig_outputs = ["result"]
        with pytest.raises(KeyError, match="output"):
            self.run(write_svm_folder(tmp_path / "svm"), graph=graph)

    def test_names_already_in_the_model_are_refused(self, tmp_path):
        graph = network()
        graph.add("svm_output", "relu", [1, 4], x="output")
        graph.orig_outputs = ["svm_output"]
        with pytest.raises(ValueError, match="SVM layer name svm_output is already used in the model"):
            self.run(write_svm_folder(tmp_path / "svm"), graph=graph)


def test_runs_are_repeatable():
    exporter = ZorvaneExporter(network(), "net", ext_constants={"k": np.ones((2, 2))})
    first, second = exporter.run(), exporter.run()
    assert type(first) is bytearray and first == second
    assert first is not second


def test_a_model_past_two_gigabytes_is_one_value_error():
    # np.zeros maps its pages lazily: the 2 GiB constant costs no memory until read.
    graph = ExportGraph(inputs=["in"], outputs=["sum"])
    graph.add("in", "external", [1, 1 << 29], datatype=np.dtype("float32"))
    graph.add("w", "constant", [1, 1 << 29], datatype=np.dtype("float32"))
    graph.add("sum", "add", [1, 1 << 29], x="in", y="w", datatype=np.dtype("float32"))
    graph.dz_nx_graph.add_edge("in", "sum")
    graph.dz_nx_graph.add_edge("w", "sum")
    graph.tensor_dict = {"w": np.zeros((1, 1 << 29), np.float32)}
    with pytest.raises(ValueError, match=r"^The converted model does not fit the 2 GB that a KFM file can hold "
                                         r"\(flatbuffers: cannot grow buffer beyond 2 gigabytes\)$"):
        ZorvaneExporter(graph, "net", mem_map=False).run()
