"""Layers that only move quantized integers (Pad, MaxPool, Resize, Transpose, Reshape) between
QLinear operators, as onnxruntime's quantizer leaves them in QOperator form, hold their input's scale
and zero point, so the layers after them read real values: keras models through tf2onnx
(tools/onnx_qoperator_moves_models.py), each beside its QDQ twin, compute onnxruntime's numbers from
the input alone. A quantized Pad folds into the convolution it feeds only where it fills with its
zero point, the real zero the convolution pads with."""
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import helper

from kfm_eval import evaluate, evaluated_layers
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import model as float_model
from test_onnx_qdq_outputs import output_step

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "qoperator_moves"


def output_off_by(path, x, feed="input"):
    """The converted model's output computed from `x` alone: its largest difference from
    onnxruntime's, in steps of the output's scale; and the converted file's layers."""
    reference = onnxruntime.InferenceSession(str(path)).run(None, {feed: x})[0]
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
        assert off <= 1 + 1e-6, path.stem
        if quant_format == "qoperator":  # as QDQ they are float, between quantize and dequantize layers
            assert moved <= {layer.op for layer in layers if layer.quantized}
    assert "WARNING" not in capsys.readouterr().out


X_SCALE, X_ZERO = np.float32(0.05), np.uint8(128)


def quantized_pad_model(fill, pooled):
    """x [1, 2, 5, 5] quantized (zero point 128), padded by 1 with the uint8 `fill`, max pooled 3 x 3
    when `pooled`, then a QLinearConv 3 x 3 and a DequantizeLinear."""
    rng = np.random.default_rng(3)
    constants = [("x_scale", X_SCALE), ("x_zero", X_ZERO), ("pads", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)),
                 ("fill", np.uint8(fill)), ("w", rng.integers(-100, 100, [3, 2, 3, 3]).astype(np.int8)),
                 ("w_scale", np.float32(0.01)), ("w_zero", np.int8(0)), ("y_scale", np.float32(0.1)),
                 ("y_zero", np.uint8(100))]
    conv_input = "pooled" if pooled else "padded"
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_scale", "x_zero"], ["q"]),
             helper.make_node("Pad", ["q", "pads", "fill"], ["padded"]),
             *([helper.make_node("MaxPool", ["padded"], ["pooled"], kernel_shape=[3, 3])] if pooled else []),
             helper.make_node("QLinearConv", [conv_input, "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale",
                                              "y_zero"], ["c"]),
             helper.make_node("DequantizeLinear", ["c", "y_scale", "y_zero"], ["y"])]
    return float_model(nodes, [1, 2, 5, 5], constants)


@pytest.mark.parametrize("fill, pooled, pad_layer", [
    pytest.param(128, False, False, id="zero point fill before a QLinearConv: folds into its padding"),
    pytest.param(0, False, True, id="integer 0 fill (not the zero point) before a QLinearConv: stays"),
    pytest.param(128, True, True, id="zero point fill before a MaxPool: stays"),
])
def test_a_quantized_pad_folds_only_where_it_fills_with_its_zero_point(fill, pooled, pad_layer, tmp_path):
    path = tmp_path / "pad.onnx"
    onnx.save(quantized_pad_model(fill, pooled), str(path))
    x = np.random.default_rng(9).uniform(-3, 3, [1, 2, 5, 5]).astype(np.float32)
    off, layers = output_off_by(path, x, feed="x")
    assert off <= 1 + 1e-6
    pads = [layer for layer in layers if layer.op == "pad"]
    assert [layer.quantized for layer in pads] == ([True] if pad_layer else [])
