"""Exports with an open batch, converted with --batch and without: a Reshape whose -1 stands for the
batch and one whose target is built from the tensor's own shape (Shape -> Gather -> Concat), with
value_info and without, torch's x[-1:] and a Concat along the batch, tf2onnx's slices of a None batch
(Cropping2D, a strided slice) hold the batch the file is for, and the file computes onnxruntime's
numbers at it."""
from pathlib import Path

import numpy as np
import pytest

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, assert_matches, converted

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "open_batch"

OPEN_BATCH_MODELS = [
    pytest.param("pooled_head_torchscript", id="Conv, GlobalAveragePool, Reshape [-1, C], Gemm"),
    pytest.param("pooled_head_dynamo", id="ReduceMean, Reshape [-1, C] with value_info, Gemm"),
    pytest.param("box_head_torchscript", id="Shape, Gather, Concat, Reshape to [batch, 4, 16, anchors]"),
    pytest.param("batch_rows_torchscript", id="x[-1:] (Slice to 2^63-1) and a Concat along the batch"),
    pytest.param("crop_tf2onnx", id="tf2onnx Cropping2D and strided slice, ends 2^31-1 on the batch"),
]
# tf2onnx keeps keras's channels-last tensors, which the file holds as they are
CHANNELS_LAST = {"crop_tf2onnx"}


def batch_of(name, batch):
    """The model's input of its own sizes at `batch`, and onnxruntime's outputs for it, by name."""
    path = MODELS / f"{name}.onnx"
    session = reference_session(str(path))
    (given,) = session.get_inputs()
    x = np.random.default_rng(batch).standard_normal([batch, *given.shape[1:]]).astype(np.float32)
    names = [output.name for output in session.get_outputs()]
    return path, {given.name: x}, dict(zip(names, session.run(names, {given.name: x})))


def assert_numbers(name, fed_batch, **onnx_options):
    path, feeds, expected = batch_of(name, fed_batch)
    if name not in CHANNELS_LAST:
        assert_matches(path, feeds, expected, **onnx_options)
        return
    actual = evaluate(converted(path, **onnx_options)[0], feeds)
    assert sorted(actual) == sorted(expected)
    for output, value in expected.items():
        np.testing.assert_allclose(actual[output], value, rtol=1e-4, atol=1e-5, err_msg=output)


@pytest.mark.parametrize("batch", [2, 3])
@pytest.mark.parametrize("name", OPEN_BATCH_MODELS)
def test_reshapes_of_an_open_batch_compute_onnxruntimes_numbers_at_the_batch_given(name, batch):
    assert_numbers(name, batch, batch=batch)


@pytest.mark.parametrize("name", OPEN_BATCH_MODELS)
def test_an_open_batch_computes_onnxruntimes_numbers_at_the_default_batch(name):
    assert_numbers(name, 1)


def test_the_command_writes_the_flattened_features_at_the_batch_given(tmp_path):
    path, feeds, expected = batch_of("pooled_head_torchscript", 2)
    out = tmp_path / "head.kfm"
    assert convert.run_command([str(path), str(out), "--batch", "2", "--input-format", "nchw"]) == 0
    graph, _, _ = convert.import_model(str(path), {"batch": 2, "input_format": "nchw"})
    actual = evaluate(out.read_bytes(), {"x": as_written(graph, "x", feeds["x"])})["y"]
    np.testing.assert_allclose(actual, expected["y"], rtol=1e-4, atol=1e-5)
