"""Quantized matrix products whose weight has one scale per output column, as onnxruntime's quantizer
writes them per channel (tools/onnx_column_quant_models.py), compute onnxruntime's numbers: every layer
within one step of its scale when computed from onnxruntime's values of its inputs, and the output
within one step when computed from the input alone. A weight whose scales vary along two axes is
refused in one line naming the node."""
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest

import convert
from kfm_eval import evaluate
from test_onnx_layout_numbers import as_written, converted
from test_onnx_qdq_outputs import layer_by_layer, output_step

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "quant_columns"
PRODUCTS = {"dense", "linear", "matmul", "reshape"}


def assert_within_a_step(name):
    path = MODELS / f"{name}.onnx"
    session = onnxruntime.InferenceSession(str(path))
    x = np.random.default_rng(17).standard_normal(session.get_inputs()[0].shape).astype(np.float32)
    compared = layer_by_layer(path, x)
    assert PRODUCTS & {layer.op for layer, _, _ in compared}, name
    for layer, value, expected in compared:
        assert value.shape == expected.shape, (name, layer.name)
        step = np.max(layer.scale) if layer.quantized else 1e-5 * max(1.0, np.abs(expected).max())
        assert np.abs(value - expected).max() <= step * (1 + 1e-6), (name, layer.name)
    reference = session.run(None, {"input": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    assert np.abs(actual - reference).max() <= output_step(onnx.load(str(path)), outputs[0]) * (1 + 1e-6), name


@pytest.mark.parametrize("names", [
    pytest.param([f"qgemm_{kind}_{size}_transb{t}" for t in (0, 1)], id=f"QGemm {kind} {size}, transB 0 and 1")
    for kind in ("u8", "s8") for size in ("8x8", "12x8")
] + [
    pytest.param([f"qlinear_matmul_{kind}_{size}"], id=f"QLinearMatMul {kind} {size}, scales [N]")
    for kind in ("u8", "s8") for size in ("8x8", "12x8")
] + [
    pytest.param(["qlinear_matmul_s8_12x8_scale_row"], id="QLinearMatMul, scales [1, N]"),
    pytest.param(["qlinear_matmul_3d_1_columns"], id="QLinearMatMul, B [1, K, N], scales [1, 1, N]"),
    pytest.param(["qlinear_matmul_3d_2_columns"], id="QLinearMatMul, B [2, K, N], scales [2, 1, N] alike per batch"),
    # the keras Dense head quantized either way, the QDQ form dequantizing its weights along axis 1
    pytest.param(["keras_dense_head_qoperator", "keras_dense_head_qdq"], id="keras Dense head, QOperator and QDQ"),
])
def test_weights_scaled_per_column_keep_every_layer_within_a_step(names, capsys):
    for name in names:
        assert_within_a_step(name)
    assert "WARNING" not in capsys.readouterr().out


def test_scales_per_batch_and_column_are_refused_naming_the_node(tmp_path, capsys):
    path = MODELS / "qlinear_matmul_3d_2_grid.onnx"
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert not (tmp_path / "out.kfm").exists()
    assert capsys.readouterr().err == (
        "Cannot convert: ValueError: Node y: the scales and zero points of B (b_scale, b_zero) vary along axes 0 "
        "and 2 of b [2, 6, 4]; a layer holds them along one axis\n")
