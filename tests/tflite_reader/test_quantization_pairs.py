"""Scales and zero points are read as TFLite Micro reads them. Zero points without scales leave a
tensor not quantized, as in LiteRT too. Scales without zero points leave it not quantized, and
zero points of another count than the scales give every scale the first: LiteRT refuses both,
so a line says how the tensor was read. Numbers are LiteRT's on the model as TFLite Micro reads it.
A tensor computed at run time with a scale of 0 or one below float32's normal numbers is refused
naming it: the file would hold that scale (the writer refuses scales that are not finite)."""
import copy
import re
import tempfile

import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from op_models import build, op, t
from tflite_models import compile_model, converted_output, decoded, interpreter_output, model_path
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

SCALES = [0.5, 0.25, 1.0, 0.125]
VALUES = np.array([[-7, 12, 30, -100]], np.int8)
X = np.array([[1.5, -2.0, 0.25, 4.0]], np.float32)
UNPAIRED = "holds quantization scales and zero points of different counts"
UNSCALED = "holds quantization scales but no zero points"


def kfm_of(model):
    graph, inputs, outputs = TFLiteImporter(bytes(model)).run()
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()


def dequantized_sum(scales, zero_points):
    """y = x + DEQUANTIZE(c), c int8 [1, 4] quantized along its axis 1."""
    return build({"x": t([1, 4]), "c": t([1, 4], "INT8", data=VALUES, quant=(scales, zero_points, 1)),
                  "cf": t([1, 4]), "y": t([1, 4])},
                 [op("DEQUANTIZE", ["c"], ["cf"]), op("ADD", ["x", "cf"], ["y"], "AddOptions")])


def dequantized_input(scales, zero_points):
    """y = DEQUANTIZE(x), x int8 [1, 4]."""
    return build({"x": t([1, 4], "INT8", quant=(scales, zero_points, 0)), "y": t([1, 4])},
                 [op("DEQUANTIZE", ["x"], ["y"])])


@pytest.mark.parametrize("make, scales, zero_points", [
    (dequantized_sum, SCALES, [2, -3, 5]),
    (dequantized_sum, SCALES, [2]),
    (dequantized_sum, SCALES, [2, -3, 5, 1, 7]),
    (dequantized_input, [0.5], [2, -3]),
], ids=["4 scales, 3 zero points", "4 scales, 1 zero point", "4 scales, 5 zero points", "1 scale, 2 zero points"])
def test_unpaired_zero_points_give_every_scale_the_first(make, scales, zero_points, capsys):
    paired = make(scales, [zero_points[0]] * len(scales))
    x = VALUES if make is dequantized_input else X
    unpaired = make(scales, zero_points)
    np.testing.assert_array_equal(converted_output(unpaired, x), interpreter_output(paired, x))
    lines = [line for line in capsys.readouterr().out.splitlines() if UNPAIRED in line]
    assert lines == ["WARNING: Tensor %s %s (%d and %d); every scale takes the first zero point, %d, as TFLite Micro "
                     "reads them, where LiteRT refuses the model (so is every such tensor of the model)"
                     % ("c" if make is dequantized_sum else "x", UNPAIRED, len(scales), len(zero_points),
                        zero_points[0])]
    assert kfm_of(unpaired) == kfm_of(paired)


def float_sum(quantization):
    """y = x + c over float32 [1, 4], x carrying `quantization` (scales, zero points)."""
    return build({"x": t([1, 4], quant=None if quantization is None else (*quantization, 0)),
                  "c": t([1, 4], data=X), "y": t([1, 4])},
                 [op("ADD", ["x", "c"], ["y"], "AddOptions")])


@pytest.mark.parametrize("scales, zero_points", [(None, [3]), ([], [3]), ([], [])],
                         ids=["zero points only", "no scales", "both empty"])
def test_zero_points_without_scales_leave_a_tensor_not_quantized(scales, zero_points, capsys):
    model = float_sum((scales, zero_points))
    np.testing.assert_array_equal(converted_output(model, X), interpreter_output(model, X))
    assert kfm_of(model) == kfm_of(float_sum(None))
    assert "WARNING" not in capsys.readouterr().out


def edited_depthwise(tensor, **quantization):
    """The committed int8 depthwise model with one tensor's quantization vectors replaced (None:
    left out)."""
    with tempfile.TemporaryDirectory() as folder:
        model = decoded("depthwise_one_channel_int8", folder)
    vectors = model["subgraphs"][0]["tensors"][tensor]["quantization"]
    for key, values in quantization.items():
        if values is None:
            vectors.pop(key)
        else:
            vectors[key] = values
    return compile_model(model)


def test_a_bias_with_scales_alone_converts_as_without_quantization(capsys):
    # TFLite Micro runs this file: its kernel adds the bias at input x filter scale.
    edited = edited_depthwise(1, zero_point=None)
    assert kfm_of(edited) == kfm_of(edited_depthwise(1, scale=None, zero_point=None))
    x = np.random.default_rng(5).integers(-128, 128, (1, 49, 40, 1)).astype(np.int8)
    original = open(model_path("depthwise_one_channel_int8"), "rb").read()
    # within one step of LiteRT's numbers on the file before the edit
    np.testing.assert_allclose(converted_output(edited, x), interpreter_output(original, x), rtol=0, atol=1)
    bias = "depthwise_one_channel_1/depthwise_one_channel_1/Relu;depthwise_one_channel_1/depthwise_one_channel_1/" \
           "BiasAdd;depthwise_one_channel_1/depthwise_one_channel_1/depthwise;depthwise_one_channel_1/" \
           "depthwise_one_channel_1/Squeeze"
    lines = [line for line in capsys.readouterr().out.splitlines() if UNSCALED in line]  # once per import
    assert lines == ["WARNING: Tensor %s %s; it is read as not quantized, as TFLite Micro reads it, where LiteRT "
                     "refuses the model (so is every such tensor of the model)" % (bias, UNSCALED)] * 2


def test_a_float_tensor_with_scales_alone_converts_as_without_them(capsys):
    model = float_sum(([0.5], None))
    np.testing.assert_array_equal(converted_output(model, X), interpreter_output(float_sum(None), X))
    assert kfm_of(model) == kfm_of(float_sum(None))
    assert sum(UNSCALED in line for line in capsys.readouterr().out.splitlines()) == 2


def relu(in_scale, out_scale):
    """y = RELU(x), int8 [1, 4]."""
    return build({"x": t([1, 4], "INT8", quant=([in_scale], [0], 0)),
                  "y": t([1, 4], "INT8", quant=([out_scale], [0], 0))},
                 [op("RELU", ["x"], ["y"])])


def int8_conv(out_scale):
    """y = CONV_2D(x) 1x1 of two filters, int8, y quantized with `out_scale`."""
    return build({"x": t([1, 2, 2, 3], "INT8", quant=([0.1], [0], 0)),
                  "w": t([2, 1, 1, 3], "INT8", data=np.ones([2, 1, 1, 3]), quant=([0.05, 0.05], [0, 0], 0)),
                  "b": t([2], "INT32", data=[0, 0], quant=([0.005, 0.005], [0, 0], 0)),
                  "y": t([1, 2, 2, 2], "INT8", quant=([out_scale], [0], 0))},
                 [op("CONV_2D", ["x", "w", "b"], ["y"], "Conv2DOptions", padding="SAME", stride_h=1, stride_w=1)])


@pytest.mark.parametrize("model, tensor, scale", [
    (relu(0.0, 0.1), "x", "0.0"),
    (relu(0.1, 1e-39), "y", "1e-39"),
    (relu(0.1, 1e-40), "y", "1e-40"),
    (int8_conv(1e-38), "y", "1e-38"),
    (int8_conv(0.0), "y", "0.0"),
], ids=["RELU input 0", "RELU output 1e-39", "RELU output 1e-40", "convolution 1e-38",
        "convolution 0"])
def test_a_scale_no_file_holds_is_refused_naming_the_tensor(model, tensor, scale, capsys):
    line = "Tensor %s is quantized with scale %s, which a file does not hold" % (tensor, scale)
    with pytest.raises(ValueError, match="^" + re.escape(line)):
        TFLiteImporter(bytes(model)).run()


def test_a_scale_at_float32s_smallest_normal_number_converts(capsys):
    tiny = float(np.finfo(np.float32).tiny)
    x = np.array([[-3, 0, 5, 100]], np.int8)
    np.testing.assert_array_equal(converted_output(relu(tiny, tiny), x), interpreter_output(relu(tiny, tiny), x))
