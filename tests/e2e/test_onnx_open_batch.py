"""Torch exports with an open batch, converted with --batch: a Reshape whose -1 stands for the batch
and one whose target is built from the tensor's own shape (Shape -> Gather -> Concat), with value_info
and without, hold the batch the file is for, and the file computes onnxruntime's numbers at it."""
from pathlib import Path

import numpy as np
import onnxruntime
import pytest

import convert
from kfm_eval import evaluate
from test_onnx_layout_numbers import as_written, assert_matches

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "open_batch"

OPEN_BATCH_MODELS = [
    pytest.param("pooled_head_torchscript", id="Conv, GlobalAveragePool, Reshape [-1, C], Gemm"),
    pytest.param("pooled_head_dynamo", id="ReduceMean, Reshape [-1, C] with value_info, Gemm"),
    pytest.param("box_head_torchscript", id="Shape, Gather, Concat, Reshape to [batch, 4, 16, anchors]"),
]


def batch_of(name, batch):
    """x of the model's own sizes at `batch`, and onnxruntime's y for it."""
    path = MODELS / f"{name}.onnx"
    session = onnxruntime.InferenceSession(str(path))
    shape = [batch, *session.get_inputs()[0].shape[1:]]
    x = np.random.default_rng(batch).standard_normal(shape).astype(np.float32)
    (y,) = session.run(None, {"x": x})
    return path, x, y


@pytest.mark.parametrize("batch", [2, 3])
@pytest.mark.parametrize("name", OPEN_BATCH_MODELS)
def test_reshapes_of_an_open_batch_compute_onnxruntimes_numbers_at_the_batch_given(name, batch):
    path, x, y = batch_of(name, batch)
    assert_matches(path, {"x": x}, {"y": y}, batch=batch)


def test_the_command_writes_the_flattened_features_at_the_batch_given(tmp_path):
    path, x, y = batch_of("pooled_head_torchscript", 2)
    out = tmp_path / "head.kfm"
    assert convert.run_command([str(path), str(out), "--batch", "2", "--input-format", "nchw"]) == 0
    graph, _, _ = convert.import_model(str(path), {"batch": 2, "input_format": "nchw"})
    actual = evaluate(out.read_bytes(), {"x": as_written(graph, "x", x)})["y"]
    np.testing.assert_allclose(actual, y, rtol=1e-4, atol=1e-5)
