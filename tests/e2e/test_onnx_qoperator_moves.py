"""Layers that only move quantized integers (Pad, MaxPool, Resize, Transpose, Reshape) between
QLinear operators, as onnxruntime's quantizer leaves them in QOperator form, hold their input's scale
and zero point, so the layers after them read real values: keras models through tf2onnx
(tests/models/generators/onnx_qoperator_moves_models.py), each beside its QDQ twin, compute onnxruntime's numbers from
the input alone. A quantized Pad folds into the convolution it feeds only where it fills with its
zero point, the real zero the convolution pads with."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import helper

from kfm_eval import evaluate, evaluated_layers
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import model as float_model
from test_onnx_qdq_outputs import output_step

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "qoperator_moves"
# One step of the output's scale, with room for the float error of computing it
ONE_STEP = 1 + 1e-3


def output_off_by(path, x, feed="input"):
    """The converted model's output computed from `x` alone: its largest difference from
    onnxruntime's, in steps of the output's scale; and the converted file's layers."""
    reference = reference_session(str(path)).run(None, {feed: x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    feeds = {inputs[0]: as_written(graph, inputs[0], x)}
    actual = evaluate(kfm_bytes, feeds)[outputs[0]]
    _, layers, _ = evaluated_layers(kfm_bytes, feeds)
    off = np.abs(actual - as_written(graph, outputs[0], reference)).max()
    return off / output_step(onnx.load(str(path)), outputs[0]), layers


@pytest.mark.parametrize("name, moved", [
    pytest.param("pad_pool", {"pad", "pool2d"}, id="ZeroPadding2D, MaxPooling2D, AveragePooling2D"),
    pytest.param("moves", {"resize", "pool2d", "shuffle", "reshape"},
                 id="Resizing (nearest), MaxPooling2D, Permute, Reshape, Flatten"),
])
def test_keras_models_quantized_either_way_compute_onnxruntimes_numbers(name, moved, capsys):
    for quant_format in ("qoperator", "qdq"):
        path = MODELS / f"{name}_{quant_format}.onnx"
        x = np.random.default_rng(17).standard_normal([1, 12, 12, 3]).astype(np.float32)
        off, layers = output_off_by(path, x)
        assert off <= ONE_STEP, path.stem
        if quant_format == "qoperator":  # as QDQ they are float, between quantize and dequantize layers
            assert moved <= {layer.op for layer in layers if layer.quantized}
    assert "WARNING" not in capsys.readouterr().out


def quantized_pads_model(conv_fill):
    """x [1, 2, 5, 5] quantized (zero point 128), padded by 1 with its zero point, max pooled 3 x 3,
    padded by 1 with the uint8 `conv_fill`, then a QLinearConv 3 x 3 and a DequantizeLinear."""
    rng = np.random.default_rng(3)
    constants = [("x_scale", np.float32(0.05)), ("x_zero", np.uint8(128)),
                 ("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)), ("conv_fill", np.uint8(conv_fill)),
                 ("w", rng.integers(-100, 100, [3, 2, 3, 3]).astype(np.int8)), ("w_scale", np.float32(0.01)),
                 ("w_zero", np.int8(0)), ("y_scale", np.float32(0.1)), ("y_zero", np.uint8(100))]
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_scale", "x_zero"], ["q"]),
             helper.make_node("Pad", ["q", "pads", "x_zero"], ["padded"]),
             helper.make_node("MaxPool", ["padded"], ["pooled"], kernel_shape=[3, 3]),
             helper.make_node("Pad", ["pooled", "pads", "conv_fill"], ["padded_again"]),
             helper.make_node("QLinearConv", ["padded_again", "x_scale", "x_zero", "w", "w_scale", "w_zero",
                                              "y_scale", "y_zero"], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "y_scale", "y_zero"], ["y"])]
    return float_model(nodes, [1, 2, 5, 5], constants)


# The pad before the max pool always stays: the pool's own padding is no value at all.
@pytest.mark.parametrize("conv_fill, pads", [
    pytest.param(128, ["padded"], id="zero point fill before the QLinearConv: folds into its padding"),
    pytest.param(0, ["padded", "padded_again"], id="integer 0 fill (not the zero point) before the QLinearConv: stays"),
])
def test_a_quantized_pad_folds_only_where_it_fills_with_its_zero_point(conv_fill, pads, tmp_path):
    path = tmp_path / "pads.onnx"
    onnx.save(quantized_pads_model(conv_fill), str(path))
    x = np.random.default_rng(9).uniform(-3, 3, [1, 2, 5, 5]).astype(np.float32)
    off, layers = output_off_by(path, x, feed="x")
    assert off <= ONE_STEP
    assert [(layer.name, layer.quantized) for layer in layers if layer.op == "pad"] == [(pad, True) for pad in pads]
