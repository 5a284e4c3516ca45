"""Quantized matrix products whose weight has one scale per output column, as onnxruntime's quantizer
writes them per channel (tests/models/generators/onnx_column_quant_models.py), compute onnxruntime's numbers: every layer
within one step of its scale when computed from onnxruntime's values of its inputs, and the output
within one step when computed from the input alone. A weight whose scales vary along two axes, or
whose scales or zero points do not pair with its columns, is refused in one line naming the node."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_qdq_outputs import layer_by_layer, output_step

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "quant_columns"
PRODUCTS = {"dense", "linear", "matmul", "reshape"}


def assert_within_a_step(name):
    path = MODELS / f"{name}.onnx"
    session = reference_session(str(path))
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


def with_initializer(name, key, values):
    """The fixture `name` with the initializer `key` holding `values` instead."""
    model = onnx.load(str(MODELS / f"{name}.onnx"))
    for initializer in model.graph.initializer:
        if initializer.name == key:
            initializer.CopyFrom(numpy_helper.from_array(values(numpy_helper.to_array(initializer)), key))
    return model


# Scales or zero points of another count than B's columns pair with no column: onnxruntime refuses them.
@pytest.mark.parametrize("model, line", [
    (onnx.load(str(MODELS / "qlinear_matmul_3d_2_grid.onnx")),
     "Node y: the scales and zero points of B (b_scale, b_zero) vary along axes 0 and 2 of b [2, 6, 4]; a layer "
     "holds them along one axis"),
    (with_initializer("qlinear_matmul_u8_12x8", "w_scale", lambda scales: np.resize(scales, 12)),
     "Node output_quantized: input w_scale of shape [12] gives 12 values along axis 1 of w_quantized [12, 8], which "
     "has 8"),
    (with_initializer("qlinear_matmul_u8_12x8", "w_zero_point", lambda zeros: zeros[None, :4]),
     "Node output_quantized: input w_zero_point of shape [1, 4] gives 4 values along axis 1 of w_quantized [12, 8], "
     "which has 8"),
    (with_initializer("qgemm_s8_12x8_transb1", "w_scale", lambda scales: np.resize(scales, 12)),
     "Node output_quantized: input w_scale of shape [12] gives 12 values along axis 0 of w_quantized [8, 12], which "
     "has 8"),
], ids=["scales per batch and column", "QLinearMatMul scales [K]", "QLinearMatMul zero points [1, N/2]",
        "QGemm transB 1 scales [K]"])
def test_scales_no_single_column_axis_holds_are_refused_naming_the_node(model, line, tmp_path, capsys):
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert not (tmp_path / "out.kfm").exists()
    assert capsys.readouterr().err == "Cannot convert: %s\n" % line


def test_scales_varying_along_three_axes_are_refused_naming_each_axis(tmp_path):
    """B [2, 2, K, N] with one scale per batch, per inner batch and per column: onnxruntime runs it."""
    scales = (np.arange(1, 5, dtype=np.float32).reshape(2, 2, 1, 1) * np.linspace(0.01, 0.02, 4, dtype=np.float32))
    nodes = [onnx.helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             onnx.helper.make_node("QLinearMatMul", ["q", "s", "z", "b", "b_scale", "b_zero", "s", "z"], ["r"]),
             onnx.helper.make_node("DequantizeLinear", ["r", "s", "z"], ["y"])]
    constants = {"s": np.float32(0.05), "z": np.uint8(128), "b_scale": scales.astype(np.float32),
                 "b": np.random.default_rng(9).integers(0, 256, (2, 2, 6, 4)).astype(np.uint8),
                 "b_zero": np.full((2, 2, 1, 4), 128, np.uint8)}
    graph = onnx.helper.make_graph(
        nodes, "g", [onnx.helper.make_tensor_value_info("x", onnx.TensorProto.FLOAT, [1, 1, 3, 6])],
        [onnx.helper.make_tensor_value_info("y", onnx.TensorProto.FLOAT, None)],
        [numpy_helper.from_array(np.asarray(value), name) for name, value in constants.items()])
    path = tmp_path / "model.onnx"
    onnx.save(onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)]), str(path))
    x = np.zeros([1, 1, 3, 6], np.float32)
    assert reference_session(str(path)).run(None, {"x": x})[0].shape == (2, 2, 3, 4)
    with pytest.raises(ValueError, match=r"^Node r: the scales and zero points of B \(b_scale, b_zero\) vary along "
                                         r"axes 0, 1 and 3 of b \[2, 2, 6, 4\]; a layer holds them along one axis$"):
        convert.import_model(str(path))
