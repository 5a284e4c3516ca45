"""Malformed ONNX, TFLite and MMdnn models whose weight, bias, batch-normalization, scale or
zero-point arrays do not fit the axis they are stated for. Each was written into a file that does
not evaluate, with exit status 0; the reference runtime refuses each. Each now ends in one line
naming the node or tensor and what does not fit; the forms next to them still convert to the
runtime's numbers."""
import re
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "tflite_reader"), str(TESTS / "mmdnn_reader")]
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from op_models import build, op, t  # noqa: E402
from tflite_models import compile_model, decoded, interpreter_output  # noqa: E402

RNG = np.random.default_rng(69)


def floats(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def onnx_file(folder, nodes, x_shape, y_shape, initializers):
    model = helper.make_model(
        helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, x_shape)],
                          [helper.make_tensor_value_info("y", TensorProto.FLOAT, y_shape)],
                          [numpy_helper.from_array(value, name) for name, value in initializers.items()]),
        opset_imports=[helper.make_opsetid("", 17)])
    path = folder / "model.onnx"
    onnx.save(model, path)
    return path


def onnx_conv(folder, bias):
    return onnx_file(folder, [helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])],
                     [1, 3, 6, 6], [1, 4, 6, 6], {"w": floats(4, 3, 3, 3), "b": bias})


def onnx_dequantized_sum(folder, axis):
    return onnx_file(folder, [helper.make_node("DequantizeLinear", ["c", "s", "z"], ["cf"], axis=axis),
                              helper.make_node("Add", ["x", "cf"], ["y"])], [1, 4], [1, 4],
                     {"c": np.array([[-7, 12, 30, -100]], np.int8), "s": np.array([0.5, 0.25, 1, 0.125], np.float32),
                      "z": np.array([2, -3, 5, 1], np.int8)})


def onnx_batch_normalization(folder, channels):
    values = {name: RNG.uniform(0.5, 1.5, channels).astype(np.float32) for name in ("s", "o", "m", "v")}
    return onnx_file(folder, [helper.make_node("BatchNormalization", ["x", "s", "o", "m", "v"], ["y"])],
                     [1, 4, 5, 5], [1, 4, 5, 5], values)


def onnx_gemm(folder, bias):
    return onnx_file(folder, [helper.make_node("Gemm", ["x", "w", "c"], ["y"])], [3, 16], [3, 10],
                     {"w": floats(16, 10), "c": bias})


def tflite_file(folder, model):
    path = folder / "model.tflite"
    path.write_bytes(model)
    return path


def tflite_dequantized_input(folder, scales, zero_points, axis):
    """y = DEQUANTIZE(x), x int8 [1, 4] with its scales and zero points along `axis`."""
    return tflite_file(folder, build({"x": t([1, 4], "INT8", quant=(scales, zero_points, axis)), "y": t([1, 4])},
                                     [op("DEQUANTIZE", ["x"], ["y"])]))


DEPTHWISE_FILTER = "depthwise_one_channel_1/depthwise_one_channel_1/depthwise"


def tflite_depthwise(folder, **quantization):
    """The committed int8 depthwise model with its filter's (tensor 2) quantization vectors replaced."""
    with tempfile.TemporaryDirectory() as scratch:
        model = decoded("depthwise_one_channel_int8", scratch)
    model["subgraphs"][0]["tensors"][2]["quantization"].update(quantization)
    return tflite_file(folder, compile_model(model))


def mmdnn_fully_connected(folder, weights, bias):
    """in [1, 16] -> FullyConnected of 10 units, the weights and bias as the weight file holds them."""
    ir_graph = graph(data("in", [1, 16]), node("fc", "FullyConnected", ["in"], [1, 10], units=10, use_bias=True))
    return Path(save_model(folder, ir_graph, {"fc": {"weights": weights, "bias": bias}}))


W = floats(16, 10)
B = floats(10)

# (model maker, the runtime's input or None (MMdnn: no runtime), the line)
REFUSED = [
    pytest.param(lambda folder: onnx_conv(folder, floats(1, 4, 1, 1)), floats(1, 3, 6, 6),
                 "Node y: bias b of shape [1, 4, 1, 1] is not one value for each of its 4 output channels",
                 id="ONNX Conv with a 4-D bias"),
    pytest.param(lambda folder: onnx_dequantized_sum(folder, 2), floats(1, 4),
                 "Node cf: the scales s lie along axis 2, which its input c of shape [1, 4] does not have",
                 id="ONNX DequantizeLinear axis 2 of 2"),
    pytest.param(lambda folder: onnx_batch_normalization(folder, 3), floats(1, 4, 5, 5),
                 "Node y: mean m of shape [3] is not one value for each of its 4 input channels",
                 id="ONNX BatchNormalization of 3 values over 4 channels"),
    pytest.param(lambda folder: tflite_dequantized_input(folder, [0.5, 0.25, 1.0], [2, -3, 5], 1),
                 np.array([[-7, 12, 30, -100]], np.int8), "Tensor x: 3 scales along axis 1 of [1, 4], which has 4",
                 id="TFLite 3 scales along an axis of 4"),
    pytest.param(lambda folder: tflite_dequantized_input(folder, [0.5, 0.25, 1.0, 0.125], [2, -3, 5, 1], 2),
                 np.array([[-7, 12, 30, -100]], np.int8), "Tensor x: 4 scales along axis 2 of [1, 4], which has 2 axes",
                 id="TFLite quantized_dimension past the rank"),
    pytest.param(lambda folder: tflite_dequantized_input(folder, [0.5, 0.25], [2, -3, 5], 1),
                 np.array([[-7, 12, 30, -100]], np.int8), "Tensor x: 2 scales along axis 1 of [1, 4], which has 4",
                 id="TFLite 2 scales, 3 zero points"),
    pytest.param(lambda folder: tflite_depthwise(folder, scale=[0.0007] * 3, zero_point=[0] * 3),
                 np.zeros((1, 49, 40, 1), np.int8),
                 "Tensor %s: 3 scales along axis 3 of [1, 10, 8, 8], which has 8" % DEPTHWISE_FILTER,
                 id="TFLite depthwise filter of 3 scales for 8 channels"),
    pytest.param(lambda folder: mmdnn_fully_connected(folder, W.T.copy(), B), None,
                 "Layer fc: weight 'weights' has shape [10, 16], where the layer reads [16, 10] (16 inputs by 10 "
                 "units)", id="MMdnn FullyConnected weight transposed"),
    pytest.param(lambda folder: mmdnn_fully_connected(folder, W.reshape(16, 10, 1), B), None,
                 "Layer fc: weight 'weights' has shape [16, 10, 1], where the layer reads [16, 10] (16 inputs by 10 "
                 "units)", id="MMdnn FullyConnected weight 3-D"),
    pytest.param(lambda folder: mmdnn_fully_connected(folder, W, B.reshape(10, 1)), None,
                 "Layer fc: weight 'bias' has shape [10, 1], where the layer reads its values along the last axis",
                 id="MMdnn FullyConnected bias [10, 1]"),
]


def runtime_refuses(path, x):
    if path.suffix == ".onnx":
        with pytest.raises(onnxruntime.capi.onnxruntime_pybind11_state.Fail):
            onnxruntime.InferenceSession(str(path)).run(None, {"x": x})
    elif path.suffix == ".tflite":
        with pytest.raises(ValueError, match="invalid quantization parameters"):
            interpreter_output(path.read_bytes(), x)


@pytest.mark.parametrize("make, x, line", REFUSED)
def test_arrays_that_do_not_fit_are_refused_in_one_line(tmp_path, make, x, line, capsys):
    path = make(tmp_path)
    runtime_refuses(path, x)
    with pytest.raises(ValueError, match="^%s$" % re.escape(line)):
        graph_, inputs, outputs = convert.import_model(str(path))
        ZorvaneExporter(convert.ExportGraph(graph_, inputs, outputs), name="m").run()
    capsys.readouterr()
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert line in capsys.readouterr().err and not (tmp_path / "out.kfm").exists()


def converted_output(path, x):
    graph_, inputs, outputs = convert.import_model(str(path))
    kfm = ZorvaneExporter(convert.ExportGraph(graph_, inputs, outputs), name="m").run()
    return evaluate(kfm, {inputs[0]: x})[outputs[0]]


@pytest.mark.parametrize("bias", [floats(3, 10), floats(1, 10), floats(1)], ids=["[3, 10]", "[1, 10]", "[1]"])
def test_a_gemm_bias_that_broadcasts_gives_onnxruntimes_numbers(tmp_path, bias):
    path = onnx_gemm(tmp_path, bias)
    x = floats(3, 16)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    np.testing.assert_allclose(converted_output(path, x), expected, rtol=1e-5, atol=1e-5)


def test_an_mmdnn_bias_along_its_last_axis_converts(tmp_path):
    x = floats(1, 16)
    path = mmdnn_fully_connected(tmp_path, W, B.reshape(1, 10))
    np.testing.assert_allclose(converted_output(path, x), x @ W + B, rtol=1e-5, atol=1e-5)
