"""Torch-exported models, one per handler family, a CNN quantized by onnxruntime in both
forms, and GRUs unrolled and evaluated against onnxruntime."""
import json

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

from layer_models import LAYERS, evaluate, import_graph

FAMILIES = ["elementwise", "conv", "pooling", "dense", "norm_clip", "activations", "pad_resize"]


def onnx_model(name):
    return onnx.load(str(LAYERS / f"{name}.onnx"))


def initializers(model):
    return {i.name: numpy_helper.to_array(i) for i in model.graph.initializer}


@pytest.mark.parametrize("family", FAMILIES)
def test_every_node_has_the_shape_onnx_infers(family):
    graph, _ = import_graph(LAYERS / f"{family}.onnx")
    shapes = json.loads((LAYERS / f"{family}.json").read_text())
    for node in onnx_model(family).graph.node:
        for output in node.output:
            assert list(graph.nodes[output]["output_shape"]) == shapes[output], (node.op_type, output)


def test_torch_layers_keep_their_parameters():
    conv, _ = import_graph(LAYERS / "conv.onnx")
    grouped = conv.nodes["conv2d_1"]
    assert (grouped["groups"], grouped["dilation"], grouped["head"], grouped["tail"]) == (4, [2, 2], [2, 2], [2, 2])
    up = conv.nodes[onnx_model("conv").graph.node[-1].output[0]]
    # padding 1 with output_padding 1: one row less is cropped at the end
    assert (up["op"], up["stride"], up["head"], up["tail"]) == ("transpose_conv", [2, 2], [1, 1], [0, 0])

    norm, _ = import_graph(LAYERS / "norm_clip.onnx")
    model = onnx_model("norm_clip")
    values = initializers(model)
    clips = [n for n in model.graph.node if n.op_type == "Clip"]
    bounds = [(norm.nodes[norm.nodes[c.output[0]]["min"]]["np_tensor"], norm.nodes[norm.nodes[c.output[0]]["max"]]["np_tensor"])
              for c in clips]
    assert [(float(np.ravel(lo)[0]), float(np.ravel(hi)[0])) for lo, hi in bounds] == [(0.0, 6.0), (-0.5, 0.25)]
    bn = next(n for n in model.graph.node if n.op_type == "BatchNormalization")
    record = norm.nodes[bn.output[0]]
    assert record["variance"] == bn.input[4] and values[bn.input[4]].shape == (4,)
    assert norm.nodes[record["epsilon"]]["np_tensor"].tolist() == pytest.approx([1e-05])

    pads, _ = import_graph(LAYERS / "pad_resize.onnx")
    pad = pads.nodes["pad"]
    # torch's F.pad(x, (1, 2, 0, 1), value=0.5): width 1 before and 2 after, height 1 after
    assert (pad["head"], pad["tail"], float(pad["value"])) == ([0, 0, 0, 1], [0, 0, 1, 2], 0.5)
    resizes = [pads.nodes[n.output[0]] for n in onnx_model("pad_resize").graph.node if n.op_type == "Resize"]
    assert [(r["mode"], r["align_corners"], r["half_pixel_centers"]) for r in resizes] == [(0, False, False), (1, False, True)]

    activations, _ = import_graph(LAYERS / "activations.onnx")
    means = [activations.nodes[n.output[0]] for n in onnx_model("activations").graph.node if n.op_type == "ReduceMean"]
    # the axes arrive as a second input in newer models
    assert [(m["axes"], m["keep_dims"]) for m in means] == [([2, 3], True), ([1], False)]
    assert activations.nodes["leaky_relu"]["alpha"] == pytest.approx(0.2)


@pytest.mark.parametrize("name, reset_after", [("gru_t1", 1), ("gru_t3", 1), ("gru_t3_reset_before", 0)])
def test_unrolled_gru_matches_onnxruntime(name, reset_after):
    model = onnx_model(name)
    gru = model.graph.node[0]
    assert next(a.i for a in gru.attribute if a.name == "linear_before_reset") == reset_after
    reference = np.load(LAYERS / f"{name}.npz")
    graph, _ = import_graph(LAYERS / f"{name}.onnx")
    values = evaluate(graph, {gru.input[0]: reference["X"], gru.input[5]: reference["initial_h"]})
    np.testing.assert_allclose(values[gru.output[0]], reference["Y"], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(values[gru.output[1]], reference["Y_h"], rtol=1e-5, atol=1e-6)
    assert "cudnn_gru" not in {record["op"] for _, record in graph.nodes(data=True)}


def quantized_nodes(model, op_type):
    return [n for n in model.graph.node if n.op_type == op_type]


def test_quantized_cnn_in_operator_form_carries_every_scale():
    model = onnx_model("cnn_qoperator")
    values = initializers(model)
    graph, printed = import_graph(LAYERS / "cnn_qoperator.onnx")
    assert "WARNING" not in printed
    for node in quantized_nodes(model, "QLinearConv"):
        conv = graph.nodes[node.output[0]]
        assert conv["op"] == "conv" and conv["quant_scale"] == values[node.input[6]]
        assert graph.nodes[node.input[0]]["quant_scale"] == values[node.input[1]]
        bias = graph.nodes[conv["bias"]]
        np.testing.assert_allclose(bias["quant_scale"], values[node.input[1]] * values[node.input[4]])
        assert bias["zero_point"].dtype == np.int32 and not bias["zero_point"].any()
    # two convolutions read one input: each node keeps its own bias
    assert len({graph.nodes[n.output[0]]["bias"] for n in quantized_nodes(model, "QLinearConv")}) == 3
    (gemm,) = quantized_nodes(model, "QGemm")
    dense = graph.nodes[gemm.output[0]]
    assert dense["op"] == "linear" and dense["bias"] == gemm.input[6]
    assert dense["quant_scale"] == values[gemm.input[7]] and dense["zero_point"] == values[gemm.input[8]]
    for op_type, op in [("QLinearAdd", "add"), ("QLinearMul", "mul"), ("QLinearConcat", "concat"),
                        ("QLinearLeakyRelu", "leaky_relu"), ("QLinearSigmoid", "sigmoid"),
                        ("QLinearAveragePool", "avg_pool"), ("QLinearGlobalAveragePool", "avg_pool")]:
        (node,) = quantized_nodes(model, op_type)
        record = graph.nodes[node.output[0]]
        assert record["op"] == op and "quant_scale" in record and record["quant_axis"] == 0, op_type


def test_quantized_cnn_in_qdq_form_imports():
    model = onnx_model("cnn_qdq")
    graph, _ = import_graph(LAYERS / "cnn_qdq.onnx")
    shapes = json.loads((LAYERS / "cnn_qdq.json").read_text())
    values = initializers(model)
    for node in model.graph.node:
        record = graph.nodes[node.output[0]]
        assert list(record["output_shape"]) == shapes[node.output[0]], node.output[0]
        if node.op_type in ("QuantizeLinear", "DequantizeLinear"):
            assert record["quant_scale"] == values[node.input[1]]
            assert record["zero_point"] == values[node.input[2]]
