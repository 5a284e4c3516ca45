"""Whole imports of models made by TensorFlow's converter, checked against the
interpreter's view of each file (the JSON sidecars)."""

import networkx as nx
import numpy as np
import pytest

from tflite_models import model_path, sidecar
from zorvane_kfm.tflite_reader import TFLiteImporter

T_AXIS = [1, 2, 3, 0]


def tensor_names(info):
    return {t["index"]: name for name, t in info["tensors"].items()}


def conv_outputs(info):
    names = tensor_names(info)
    return [names[op["outputs"][0]] for op in info["operators"] if op["opcode"] in ("CONV_2D", "DEPTHWISE_CONV_2D")]


def run(name, capsys, subgraph_names=None):
    result = TFLiteImporter(model_path(name), subgraph_names=subgraph_names).run()
    return result, capsys.readouterr().out.splitlines()


def assert_filters_in_layout(graph, info):
    """Every convolution reads a constant filter rearranged from [O, H, W, I] to [H, W, I, O]."""
    convs = [n for n, op in graph.nodes(data="op") if op in ("conv", "transpose_conv")]
    assert convs
    for conv in convs:
        filter_name = graph.nodes[conv]["filter"]
        filter_record = graph.nodes[filter_name]
        assert filter_record["op"] == "constant"
        stored = info["tensors"][filter_name]
        assert filter_record["output_shape"] == [stored["shape"][axis] for axis in T_AXIS]
        assert list(filter_record["np_tensor"].shape) == filter_record["output_shape"]
        if len(stored["quantization"]["scales"]) > 1:
            assert filter_record["quant_axis"] == T_AXIS.index(stored["quantization"]["quantized_dimension"])
            assert len(filter_record["quant_scale"]) == filter_record["output_shape"][filter_record["quant_axis"]]
    return convs


@pytest.mark.parametrize("name", ["mobilenet_v2_float32", "mobilenet_v2_int8", "mobilenet_v2_float16"])
def test_backbone_imports_with_filters_in_the_model_files_layout(name, capsys):
    info = sidecar(name)
    last_conv = conv_outputs(info)[-1]
    (graph, inputs, outputs), lines = run(name, capsys, [[], [last_conv]])
    assert lines[-2].startswith("Imported model has ") and lines[-1].startswith("Cleaned model has ")
    assert (inputs, outputs) == ([tensor_names(info)[info["inputs"][0]]], [last_conv])
    model_input = info["tensors"][inputs[0]]
    record = graph.nodes[inputs[0]]
    assert record["op"] == "external" and record["output_shape"] == model_input["shape"]
    assert record["datatype"] == np.dtype(model_input["dtype"])
    assert ("quant_scale" in record) == bool(model_input["quantization"]["scales"])

    assert len(assert_filters_in_layout(graph, info)) == len(conv_outputs(info))
    # Only what leads to the requested output is left, and nothing dangles.
    assert all(graph.out_degree(n) > 0 for n in graph if n != last_conv)


FULL_MODELS = [
    "mobilenet_v2_float32", "mobilenet_v2_float16", "mobilenet_v2_int8", "mobilenet_v3_small_float32",
    "mobilenet_v3_small_int8", "conv_ops_float32", "conv_ops_int8", "conv_ops_int8_floatio", "transpose_conv_float32",
]


@pytest.mark.parametrize("name", FULL_MODELS)
def test_whole_model_imports(name, capsys):
    info = sidecar(name)
    names = tensor_names(info)
    (graph, inputs, outputs), lines = run(name, capsys)
    assert (inputs, outputs) == ([names[i] for i in info["inputs"]], [names[i] for i in info["outputs"]])
    assert all(output in graph for output in outputs)
    assert [line.split()[0] for line in lines[-2:]] == ["Imported", "Cleaned"]
    assert int(lines[-1].split()[-2]) == len(graph)
    for model_input in inputs:
        record = graph.nodes[model_input]
        stored = info["tensors"][model_input]
        assert (record["op"], record["output_shape"], record["datatype"]) == ("external", stored["shape"], np.dtype(stored["dtype"]))
    assert_filters_in_layout(graph, info)
    assert not any(op == "pad" for _, op in graph.nodes(data="op"))
    assert nx.is_directed_acyclic_graph(graph)


def test_requested_subgraph_on_a_real_model(capsys):
    info = sidecar("mobilenet_v2_int8")
    convs = conv_outputs(info)
    start, end = convs[3], convs[9]
    (graph, inputs, outputs), lines = run("mobilenet_v2_int8", capsys, [[start], [end]])
    assert (inputs, outputs) == ([start], [end])
    cut = graph.nodes[start]
    stored = info["tensors"][start]
    assert cut["op"] == "external" and cut["output_shape"] == stored["shape"] and cut["datatype"] == np.int8
    np.testing.assert_allclose(cut["quant_scale"], stored["quantization"]["scales"], rtol=1e-6)
    assert graph.in_degree(start) == 0
    model_input = tensor_names(info)[info["inputs"][0]]
    assert model_input not in graph and convs[2] not in graph and convs[10] not in graph
    full_count = int(run("mobilenet_v2_int8", capsys, [[], [end]])[1][-1].split()[-2])
    assert int(lines[-1].split()[-2]) < full_count


@pytest.mark.parametrize(
    "name, expected_lines, tensor_index, note",
    [
        # TILE is reported; SIN then reads TILE's missing output.
        ("const_subexpressions_float32", ["Operation TILE not supported"], 3,
         "tensor Tile was not imported: TILE node Tile has no handler; node Sin (SIN) needs it"),
        # A custom operator prints its first output, then the line; ADD reads that output.
        ("flex_custom_float32", ["Cumprod", "Operation CUSTOM not supported"], 3,
         "tensor Cumprod was not imported: CUSTOM node Cumprod has no handler; node Identity (ADD) needs it"),
    ],
)
def test_unsupported_operator_feeding_a_supported_one(name, expected_lines, tensor_index, note, capsys):
    with pytest.raises(KeyError) as error:
        TFLiteImporter(model_path(name)).run()
    assert capsys.readouterr().out.splitlines() == expected_lines
    assert error.value.args == (tensor_index,)
    assert str(error.value) == note and not hasattr(error.value, "__notes__")


def test_unsupported_operator_producing_a_model_output(capsys):
    info = sidecar("unsupported_topk_gather_float32")
    topk_values = tensor_names(info)[info["operators"][0]["outputs"][0]]
    with pytest.raises(ValueError, match=f"^Model output {topk_values} was not imported") as error:
        TFLiteImporter(model_path("unsupported_topk_gather_float32"), subgraph_names=[[], [topk_values]]).run()
    assert capsys.readouterr().out.splitlines() == ["Operation TOPK_V2 not supported"]
    assert error.value.__notes__ == [f"TOPK_V2 node {topk_values} has no handler"]


def test_every_operator_up_to_batch_matmul_has_a_handler():
    from tflite_models import model, tensor

    importer = TFLiteImporter(model([(0, code) for code in range(127)], [tensor("x", [1])], [0], [0], []))
    missing = [name for name in importer.opcode_dict.values() if not hasattr(TFLiteImporter, "import_" + name)]
    assert missing == []


@pytest.mark.parametrize("pad_op, fill, folded", [("PAD", None, True), ("PADV2", 0.0, True), ("PADV2", -1.0, False)])
def test_pad_before_a_convolution(pad_op, fill, folded, capsys):
    from tflite_models import float_bytes, int32_bytes, model, operator, tensor

    tensors = [
        tensor("x", [1, 4, 4, 2]),
        tensor("paddings", [4, 2], "INT32", buffer=1),
        tensor("p", [1, 6, 6, 2]),
        tensor("w", [3, 3, 3, 2], buffer=2),
        tensor("b", [3], buffer=3),
        tensor("y", [1, 4, 4, 3]),
    ]
    buffers = [int32_bytes(0, 0, 1, 1, 1, 1, 0, 0), float_bytes(*range(54)), float_bytes(0, 0, 0)]
    pad_inputs = [0, 1]
    if fill is not None:
        tensors.append(tensor("fill", [], buffer=4))
        buffers.append(float_bytes(fill))
        pad_inputs.append(6)
    data = model(
        [pad_op, "CONV_2D"],
        tensors,
        [0],
        [5],
        [
            operator(0, pad_inputs, [2]),
            operator(1, [2, 3, 4], [5], builtin_options_type="Conv2DOptions",
                     builtin_options={"padding": "VALID", "stride_w": 1, "stride_h": 1}),
        ],
        buffers=buffers,
    )
    graph, inputs, outputs = TFLiteImporter(data).run()
    conv = graph.nodes["y"]
    assert ("p" not in graph) is folded
    if folded:
        assert (conv["input"], conv["head"], conv["tail"]) == ("x", [0, 1, 1, 0], [0, 1, 1, 0])
        assert ("x", "y") in graph.in_edges("y")
    else:
        assert conv["input"] == "p" and graph.nodes["p"]["op"] == "pad"
    assert graph.nodes["w"]["output_shape"] == [3, 3, 2, 3]
