"""Converted ONNX models compute what onnxruntime computes.

Each model is converted as the README's command converts it, the KFM file is run through the
NumPy evaluator, and its outputs are compared with onnxruntime's on the same input.
"""
from pathlib import Path

import numpy as np
import pytest

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from onnx_node_suite import channels_last
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx"

def corpus():
    return [pytest.param(path, id=f"{path.parent.name}/{path.stem}")
            for path in sorted((MODELS / "torch").glob("*.onnx")) + sorted((MODELS / "node").glob("*.onnx"))]


def feeds_of(path, session):
    """The model's kept inputs, by the names onnxruntime gives the inputs."""
    sidecar = np.load(path.with_suffix(".npz") if path.parent.name == "node"
                      else path.with_name(path.stem.rsplit("_", 1)[0] + ".npz"))
    names = [i.name for i in session.get_inputs()]
    if path.parent.name == "torch":
        return {names[0]: sidecar["input"]}
    return {name: sidecar[f"input_{i}"] for i, name in enumerate(names)}


@pytest.mark.parametrize("path", corpus())
def test_converted_model_matches_onnxruntime(path):
    session = reference_session(str(path))
    feeds = feeds_of(path, session)
    graph, inputs, outputs = import_model(str(path))
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=path.stem).run()
    reference = dict(zip(outputs, session.run(None, feeds)))
    # A model with convolutions takes its 4-D inputs channels-last.
    actual = evaluate(kfm_bytes, {name: channels_last(value, graph.nodes[name], lambda node: node["format"] != "none")
                                  for name, value in feeds.items()})
    assert sorted(actual) == sorted(reference)
    for name, expected in reference.items():
        value = np.asarray(actual[name])
        assert value.shape == expected.shape, name
        np.testing.assert_allclose(value, expected, rtol=1e-4, atol=1e-4 * np.abs(expected).max(), err_msg=name)


def test_the_command_takes_the_batch_and_layout_of_an_onnx_model(tmp_path):
    import convert

    path = MODELS / "torch" / "elementwise_legacy.onnx"
    out = tmp_path / "out.kfm"
    assert convert.run_command([str(path), str(out), "--batch", "2", "--input-format", "nchw"]) == 0
    x = np.random.default_rng(3).standard_normal((2, 3, 8, 8)).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"input": x})[0]
    # Channels-first inputs and outputs are written channels-last.
    actual = evaluate(out.read_bytes(), {"input": x.transpose(0, 2, 3, 1)})
    np.testing.assert_allclose(actual["output"], expected.transpose(0, 2, 3, 1), rtol=1e-4, atol=1e-5)
