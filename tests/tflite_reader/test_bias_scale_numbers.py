"""The int32 bias of a quantized CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED or TRANSPOSE_CONV is
added to the sum of input x filter products: the interpreter takes it at input scale x filter scale
(one per filter scale), whatever scale the file stores for it. The converted layer computes the
same numbers, the bias keeping its int32 values; a bias already at that scale is left as stored."""
import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from op_models import build, op, t
from tflite_models import interpreter_output
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

X_SCALE, Y_SCALE = 0.01, 0.01
BIAS = [10000, -8000]
FILTER = np.array([[30, -20], [10, 40]], np.int8)
WARNING = "WARNING: The bias of "


def product(x_scale, filter_scales):
    return np.float32(x_scale) * np.asarray(filter_scales, np.float32)


def quant(scales, axis=0):
    return (list(np.asarray(scales, np.float64)), [0] * len(scales), axis)


def layer(code, x, w, b, y):
    """One operator over tensor names; x [1, 3, 3, 2] (FULLY_CONNECTED: [3, 2]), two output channels."""
    window = dict(padding="VALID", stride_w=1, stride_h=1)
    if code == "CONV_2D":
        return op(code, [x, w, b], [y], "Conv2DOptions", **window)
    if code == "DEPTHWISE_CONV_2D":
        return op(code, [x, w, b], [y], "DepthwiseConv2DOptions", depth_multiplier=1, **window)
    if code == "FULLY_CONNECTED":
        return op(code, [x, w, b], [y], "FullyConnectedOptions")
    return op(code, [y + "_shape", w, x, b], [y], "TransposeConvOptions", **window)


def layer_tensors(code, w, b, y, filter_scales, bias_scales, y_scale=Y_SCALE):
    """The filter, bias and output of `layer`; no bias quantization when `bias_scales` is None."""
    shape = data_shape(code)
    filter_shape, axis = {"CONV_2D": ([2, 1, 1, 2], 0), "DEPTHWISE_CONV_2D": ([1, 1, 1, 2], 3),
                          "FULLY_CONNECTED": ([2, 2], 0), "TRANSPOSE_CONV": ([2, 1, 1, 2], 0)}[code]
    values = FILTER[:, 0] if code == "DEPTHWISE_CONV_2D" else FILTER
    tensors = {
        w: t(filter_shape, "INT8", data=values.reshape(filter_shape), quant=quant(filter_scales, axis)),
        b: t([2], "INT32", data=BIAS, quant=None if bias_scales is None else quant(bias_scales)),
        y: t(shape, "INT8", quant=quant([y_scale])),
    }
    if code == "TRANSPOSE_CONV":
        tensors[y + "_shape"] = t([4], "INT32", data=shape)
    return tensors


def one_layer(code, filter_scales, bias_scales):
    tensors = {"x": t(data_shape(code), "INT8", quant=quant([X_SCALE])),
               **layer_tensors(code, "w", "b", "y", filter_scales, bias_scales)}
    return build(tensors, [layer(code, "x", "w", "b", "y")])


def converted(model, x):
    """The import graph, the model's output node and the KFM file's output for `x`."""
    graph, inputs, outputs = TFLiteImporter(bytes(model)).run()
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="bias").run()
    return graph, outputs[0], evaluate(kfm_bytes, {inputs[0]: x})[outputs[0]]


def data_shape(code):
    return [3, 2] if code == "FULLY_CONNECTED" else [1, 3, 3, 2]


def x_for(code):
    return np.random.default_rng(5).integers(-60, 60, data_shape(code)).astype(np.int8)


def bias_of(graph, node):
    """The record of the bias the layer under `node` reads (through a split-off activation)."""
    record = graph.nodes[node]
    while "bias" not in record:
        record = graph.nodes[record["x"]]
    return graph.nodes[record["bias"]]


def warnings(text):
    return [line for line in text.splitlines() if line.startswith(WARNING)]


OPERATORS = ["CONV_2D", "DEPTHWISE_CONV_2D", "FULLY_CONNECTED", "TRANSPOSE_CONV"]
PER_TENSOR, PER_CHANNEL = [0.005], [0.005, 0.004]


@pytest.mark.parametrize("code, filter_scales, stored", [
    ("CONV_2D", PER_TENSOR, 2.0),
    ("CONV_2D", PER_CHANNEL, 2.0),
    ("CONV_2D", PER_CHANNEL, None),
    ("DEPTHWISE_CONV_2D", PER_TENSOR, 1.975),
    ("DEPTHWISE_CONV_2D", PER_CHANNEL, 2.0),
    ("FULLY_CONNECTED", PER_TENSOR, 1.113),
    ("FULLY_CONNECTED", PER_CHANNEL, 2.0),
    ("FULLY_CONNECTED", PER_CHANNEL, None),
    ("TRANSPOSE_CONV", PER_TENSOR, 2.0),
    ("TRANSPOSE_CONV", PER_CHANNEL, 0.5),
], ids=lambda value: "no stored scale" if value is None else str(value))
def test_bias_at_another_scale_is_added_at_the_product(code, filter_scales, stored, capsys):
    wanted = product(X_SCALE, filter_scales)
    model = one_layer(code, filter_scales, None if stored is None else wanted * stored)
    x = x_for(code)
    expected = interpreter_output(model, x)
    graph, output, actual = converted(model, x)
    assert np.abs(actual.astype(int) - expected.astype(int)).max() <= 1
    bias = bias_of(graph, output)
    assert bias["np_tensor"].tolist() == BIAS
    np.testing.assert_array_equal(bias["quant_scale"], wanted)
    assert bias["quant_axis"] == 0 and not bias["zero_point"].any()
    assert warnings(capsys.readouterr().out) == [
        WARNING + "%s node y is not stored at input scale x filter scale; it is taken at that product, as the "
                  "interpreter adds it (so is every such bias of the model)" % code]


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("filter_scales", [PER_TENSOR, PER_CHANNEL], ids=["per tensor", "per channel"])
@pytest.mark.parametrize("steps", [0, 1], ids=["the product", "a float32 step from it"])
def test_bias_at_the_product_is_kept_as_stored(code, filter_scales, steps, capsys):
    stored = np.nextafter(product(X_SCALE, filter_scales), np.float32(1)) if steps else product(X_SCALE, filter_scales)
    model = one_layer(code, filter_scales, stored)
    x = x_for(code)
    graph, output, actual = converted(model, x)
    assert np.abs(actual.astype(int) - interpreter_output(model, x).astype(int)).max() <= 1
    np.testing.assert_array_equal(bias_of(graph, output)["quant_scale"], stored)
    assert warnings(capsys.readouterr().out) == []


@pytest.mark.parametrize("code", OPERATORS)
def test_one_bias_read_by_two_layers_of_other_input_scales(code, capsys):
    """x -> layer (output scale 0.03) -> layer, both reading bias b, stored at the first's product x 1.975:
    each layer takes it at its own product, the second on a copy of its own; said once."""
    first = product(X_SCALE, PER_CHANNEL)
    tensors = {"x": t(data_shape(code), "INT8", quant=quant([X_SCALE])),
               **layer_tensors(code, "w", "b", "h", PER_CHANNEL, first * 1.975, y_scale=0.03),
               **layer_tensors(code, "w", "b", "y", PER_CHANNEL, first * 1.975)}
    model = build(tensors, [layer(code, "x", "w", "b", "h"), layer(code, "h", "w", "b", "y")])
    x = x_for(code)
    expected = interpreter_output(model, x)
    graph, output, actual = converted(model, x)
    assert np.abs(actual.astype(int) - expected.astype(int)).max() <= 1
    assert graph.nodes["h"]["bias"] == "b"
    np.testing.assert_array_equal(graph.nodes["b"]["quant_scale"], first)
    assert graph.nodes[output]["bias"] == "b_zq_1"
    second = bias_of(graph, output)
    np.testing.assert_array_equal(second["quant_scale"], product(0.03, PER_CHANNEL))
    assert second["np_tensor"].tolist() == BIAS
    said = warnings(capsys.readouterr().out)
    assert len(said) == 1 and said[0].startswith(WARNING + code + " node h ")
