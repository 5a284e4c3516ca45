"""Torch-exported networks (ResNet-18, MobileNetV2, EfficientNet-B0 style, a U-Net; both of torch's
exporters) convert through the convert command, read back with the layers the converter built, leave
no pair of cancelling transposes and compute onnxruntime's numbers channels-last; a small CNN quantized by
onnxruntime in QDQ and operator form does too, within a few steps of its output scale."""
from pathlib import Path

import numpy as np
import onnx
import pytest

import convert
from convert import import_model
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane_kfm.kfm_reader import KFMImporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx"
TO_NHWC = [0, 2, 3, 1]
QUANTIZATION_STEPS = 3
# (model, input fed channels-last); resnet18_dynamo keeps its weights in resnet18_dynamo.onnx.data beside it.
FLOAT = [("e2e/resnet18", True), ("e2e/resnet18_dynamo", True), ("e2e/mobilenet_v2", True),
         ("e2e/efficientnet_b0", True), ("e2e/small_unet", True)]
# The QDQ model's input quantize keeps the input channels-first; a transpose follows it.
QUANTIZED = [("layers/cnn_qoperator", True), ("layers/cnn_qdq", False)]


def cancelling_transposes(graph):
    pairs = []
    for name, record in graph.nodes(data=True):
        producer = graph.nodes[record["input"]] if record["op"] == "transpose" else None
        if producer is not None and producer["op"] == "transpose":
            if [producer["axes"][a] for a in record["axes"]] == list(range(len(record["axes"]))):
                pairs.append((record["input"], name))
    return pairs


def channels_last(array):
    return array.transpose(TO_NHWC) if array.ndim == 4 else array


def reference(path):
    """The input and onnxruntime's output: kept beside the model, or made for it."""
    sidecar = path.with_suffix(".npz")
    if sidecar.exists():
        kept = np.load(sidecar)
        return kept["input"], kept["onnxruntime"]
    session = reference_session(str(path))
    shape = session.get_inputs()[0].shape
    x = np.random.default_rng(11).standard_normal(shape).astype(np.float32)
    return x, session.run(None, {session.get_inputs()[0].name: x})[0]


def output_scale(path):
    model = onnx.load(str(path))
    (last,) = [node for node in model.graph.node if node.output[0] == model.graph.output[0].name]
    assert last.op_type == "DequantizeLinear"
    (scale,) = [t for t in model.graph.initializer if t.name == last.input[1]]
    return float(onnx.numpy_helper.to_array(scale))


@pytest.mark.parametrize("name,nhwc_input,quantized", [(*row, False) for row in FLOAT] + [(*row, True) for row in QUANTIZED],
                         ids=[row[0] for row in FLOAT + QUANTIZED])
def test_network_converts_reads_back_and_computes_onnxruntimes_numbers(name, nhwc_input, quantized, tmp_path, capsys):
    path = MODELS / f"{name}.onnx"
    out = tmp_path / f"{path.stem}.kfm"
    assert convert.run_command([str(path), str(out)]) == 0
    assert "Unsupported Op Type" not in capsys.readouterr().out

    graph, inputs, outputs = import_model(str(path))
    assert cancelling_transposes(graph) == []
    read = KFMImporter(str(out)).run()
    assert set(read.nodes) == set(graph.nodes)
    for node, record in read.nodes(data=True):
        assert record["op"] == graph.nodes[node]["op"], node
        assert list(record["output_shape"]) == list(graph.nodes[node]["output_shape"]), node

    x, expected = reference(path)
    assert list(graph.nodes[inputs[0]]["output_shape"]) == list(channels_last(x).shape if nhwc_input else x.shape)
    expected = channels_last(expected)
    actual = evaluate(out.read_bytes(), {inputs[0]: channels_last(x) if nhwc_input else x})[outputs[0]]
    assert actual.shape == expected.shape
    if quantized:
        np.testing.assert_allclose(actual, expected, rtol=0, atol=QUANTIZATION_STEPS * output_scale(path))
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max())
