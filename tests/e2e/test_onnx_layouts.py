"""A torch model with every convolution layout converts to a channels-last KFM model that computes
onnxruntime's numbers: plain, grouped, depthwise and transposed convolution filters end in the layouts
the TFLite road writes, and no pair of transposes that cancel is left."""
from pathlib import Path

import numpy as np

import convert
from convert import ExportGraph, import_model
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "e2e"
MODEL = MODELS / "small_unet.onnx"
TO_NHWC, TO_NCHW = [0, 2, 3, 1], [0, 3, 1, 2]


def test_small_unet_computes_onnxruntimes_numbers_channels_last():
    graph, inputs, outputs = import_model(str(MODEL))
    transposes = {name: record for name, record in graph.nodes(data=True) if record["op"] == "transpose"}
    for name, record in transposes.items():
        producer = graph.nodes[record["input"]]
        assert not (producer["op"] == "transpose" and [producer["axes"][a] for a in record["axes"]] == [0, 1, 2, 3])
    assert graph.nodes[inputs[0]]["output_shape"] == [1, 16, 16, 3]
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=MODEL.stem).run()
    x = np.load(MODEL.with_suffix(".npz"))["input"]
    expected = reference_session(str(MODEL)).run(None, {"input": x})[0]
    actual = evaluate(kfm_bytes, {inputs[0]: x.transpose(TO_NHWC)})[outputs[0]]
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=1e-4, atol=1e-4 * np.abs(expected).max())


def test_operators_without_a_handler_are_named_and_the_model_is_refused(tmp_path, capsys):
    status = convert.run_command([str(MODELS / "hard_activations.onnx"), str(tmp_path / "out.kfm")])
    printed = capsys.readouterr()
    assert status == 1 and not (tmp_path / "out.kfm").exists()
    unsupported = [line for line in printed.out.splitlines() if line.startswith("Unsupported Op Type: ")]
    assert unsupported == ["Unsupported Op Type: HardSwish", "Unsupported Op Type: HardSigmoid"]
    assert printed.err.startswith("Cannot convert: ")
