"""Torch-exported networks (ResNet-18, MobileNetV2, EfficientNet-B0 style, a U-Net; both of torch's
exporters) convert through the convert command, read back with the layers the converter built, leave
no pair of cancelling transposes and compute onnxruntime's numbers channels-last."""
from pathlib import Path

import numpy as np
import pytest

import convert
from convert import import_model
from kfm_eval import evaluate
from zorvane_kfm.kfm_reader import KFMImporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "e2e"
TO_NHWC = [0, 2, 3, 1]
# resnet18_dynamo keeps its weights in resnet18_dynamo.onnx.data beside it.
CORPUS = ["resnet18", "resnet18_dynamo", "mobilenet_v2", "efficientnet_b0", "small_unet"]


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


@pytest.mark.parametrize("name", CORPUS)
def test_network_converts_reads_back_and_computes_onnxruntimes_numbers(name, tmp_path, capsys):
    path = MODELS / f"{name}.onnx"
    out = tmp_path / f"{name}.kfm"
    assert convert.run_command([str(path), str(out)]) == 0
    assert "Unsupported Op Type" not in capsys.readouterr().out

    graph, inputs, outputs = import_model(str(path))
    assert cancelling_transposes(graph) == []
    read = KFMImporter(str(out)).run()
    assert set(read.nodes) == set(graph.nodes)
    for node, record in read.nodes(data=True):
        assert record["op"] == graph.nodes[node]["op"], node
        assert list(record["output_shape"]) == list(graph.nodes[node]["output_shape"]), node

    sidecar = np.load(path.with_suffix(".npz"))
    expected = channels_last(sidecar["onnxruntime"])
    actual = evaluate(out.read_bytes(), {inputs[0]: channels_last(sidecar["input"])})[outputs[0]]
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max())
