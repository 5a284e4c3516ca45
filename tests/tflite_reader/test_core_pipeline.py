"""Whole imports of models made by TensorFlow's converter, checked against the
interpreter's view of each file (the JSON sidecars)."""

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

    convs = [n for n, op in graph.nodes(data="op") if op == "conv"]
    assert len(convs) == len(conv_outputs(info))
    for conv in convs:
        filter_name = graph.nodes[conv]["filter"]
        filter_record = graph.nodes[filter_name]
        assert filter_record["op"] == "constant"
        stored = info["tensors"].get(filter_name)
        if stored is None:  # a float16 model dequantizes its weights: the folded node has its own name
            continue
        assert filter_record["output_shape"] == [stored["shape"][axis] for axis in T_AXIS]
        assert list(filter_record["np_tensor"].shape) == filter_record["output_shape"]
        if len(stored["quantization"]["scales"]) > 1:
            assert filter_record["quant_axis"] == T_AXIS.index(stored["quantization"]["quantized_dimension"])
            assert len(filter_record["quant_scale"]) == filter_record["output_shape"][filter_record["quant_axis"]]
    # Only what leads to the requested output is left, and nothing dangles.
    assert all(graph.out_degree(n) > 0 for n in graph if n != last_conv)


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
    "name, expected_lines, tensor_index",
    [
        # TILE is reported; SIN then reads TILE's missing output.
        ("const_subexpressions_float32", ["Operation TILE not supported"], 3),
        # A custom operator prints its first output, then the line; ADD reads that output.
        ("flex_custom_float32", ["Cumprod", "Operation CUSTOM not supported"], 3),
    ],
)
def test_unsupported_operator_feeding_a_supported_one(name, expected_lines, tensor_index, capsys):
    with pytest.raises(KeyError) as error:
        TFLiteImporter(model_path(name)).run()
    assert capsys.readouterr().out.splitlines() == expected_lines
    assert error.value.args == (tensor_index,)


def test_unsupported_operator_producing_a_model_output(capsys):
    info = sidecar("unsupported_topk_gather_float32")
    topk_values = tensor_names(info)[info["operators"][0]["outputs"][0]]
    with pytest.raises(ValueError, match=f"Model output {topk_values} was not imported"):
        TFLiteImporter(model_path("unsupported_topk_gather_float32"), subgraph_names=[[], [topk_values]]).run()
    assert capsys.readouterr().out.splitlines() == ["Operation TOPK_V2 not supported"]
