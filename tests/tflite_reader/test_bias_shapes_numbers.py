"""The interpreter reads the bias of a CONV_2D, DEPTHWISE_CONV_2D, FULLY_CONNECTED or TRANSPOSE_CONV
as the output channels' count of values in order, whatever shape holds them ([4, 1], [4, 1, 1, 1],
[2, 2] for 4 channels), and of a stored buffer longer than that shape only the shape's values. The
converted layer reads the same values and computes the interpreter's numbers."""
import numpy as np
import pytest

from op_models import build, t
from test_bias_scale_numbers import OPERATORS, X_SCALE, bias_of, converted, layer, product, quant
from tflite_models import interpreter_output

CHANNELS = 4
FLOAT_BIAS = [0.75, -1.25, 0.5, 2.0]
INT_BIAS = [9000, -7000, 3000, -12000]
FILTER_SCALES = [0.005, 0.004, 0.006, 0.003]


def data_shape(code):
    return [3, CHANNELS] if code == "FULLY_CONNECTED" else [1, 3, 3, CHANNELS]


def filter_tensor(code, integer):
    """Four output channels over four input channels; int8 at per-channel scales when `integer`."""
    shape, axis = {"CONV_2D": ([4, 1, 1, 4], 0), "DEPTHWISE_CONV_2D": ([1, 1, 1, 4], 3),
                   "FULLY_CONNECTED": ([4, 4], 0), "TRANSPOSE_CONV": ([4, 1, 1, 4], 0)}[code]
    values = np.random.default_rng(3).integers(-50, 50, shape)
    if integer:
        return t(shape, "INT8", data=values, quant=quant(FILTER_SCALES, axis))
    return t(shape, data=values / 40)


def one_layer(code, data_type, bias):
    integer = data_type != "FLOAT32"
    data_quant = quant([X_SCALE]) if integer else None
    tensors = {"x": t(data_shape(code), data_type, quant=data_quant), "w": filter_tensor(code, integer), "b": bias,
               "y": t(data_shape(code), data_type, quant=quant([0.02]) if integer else None)}
    if code == "TRANSPOSE_CONV":
        tensors["y_shape"] = t([4], "INT32", data=data_shape(code))
    return build(tensors, [layer(code, "x", "w", "b", "y")])


def x_for(code, data_type):
    rng = np.random.default_rng(11)
    if data_type == "FLOAT32":
        return rng.standard_normal(data_shape(code)).astype(np.float32)
    return rng.integers(-100, 100, data_shape(code)).astype(np.int8)


def float_bias(shape, values=FLOAT_BIAS):
    return t(shape, data=np.reshape(values, shape) if len(values) == CHANNELS else values)


def int_bias(shape, axis=None, values=INT_BIAS):
    """int32 values at input scale x filter scale: per channel along `axis`, or one scale when None."""
    scales = product(X_SCALE, FILTER_SCALES)
    data = np.reshape(values, shape) if len(values) == CHANNELS else values
    return t(shape, "INT32", data=data, quant=quant(scales[:1] if axis is None else scales, axis or 0))


def in_one_axis(bias):
    """The bias as its values in order, an integer one at the scales the layer adds it at."""
    scales = bias["quant"] and quant(product(X_SCALE, FILTER_SCALES))
    return dict(bias, shape=[CHANNELS], data=np.ravel(bias["data"]), quant=scales)


def assert_matches_interpreter(code, data_type, model, reference=None):
    """The converted `model` computes what the interpreter computes for it, or for `reference`."""
    x = x_for(code, data_type)
    expected = interpreter_output(reference or model, x)
    graph, output, actual = converted(model, x)
    if data_type == "FLOAT32":
        np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)
    else:
        assert np.abs(actual.astype(int) - expected.astype(int)).max() <= 1
    return graph, output


# bias: data type of the layer, the bias tensor.
SHAPES = {
    "float [4, 1]": ("FLOAT32", float_bias([4, 1])),
    "float [4, 1, 1, 1]": ("FLOAT32", float_bias([4, 1, 1, 1])),
    "float [1, 4]": ("FLOAT32", float_bias([1, 4])),
    "float [2, 2]": ("FLOAT32", float_bias([2, 2])),
    "int8 [4, 1] per channel": ("INT8", int_bias([4, 1], axis=0)),
    "int8 [1, 4] per channel": ("INT8", int_bias([1, 4], axis=1)),
    "int8 [4, 1, 1, 1] per channel": ("INT8", int_bias([4, 1, 1, 1], axis=0)),
    "int8 [2, 2] one scale": ("INT8", int_bias([2, 2])),
}


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("case", SHAPES)
def test_bias_of_another_shape_is_read_as_its_channel_values(code, case):
    data_type, bias = SHAPES[case]
    model = one_layer(code, data_type, bias)
    # The interpreter's depthwise kernel refuses a bias of more than one dimension, which TFLite
    # Micro's runs on its values in order: the reference is the copy of one dimension.
    reference = one_layer(code, data_type, in_one_axis(bias)) if code == "DEPTHWISE_CONV_2D" else None
    graph, output = assert_matches_interpreter(code, data_type, model, reference)
    record = bias_of(graph, output)
    assert record["output_shape"] == [CHANNELS]
    assert record["np_tensor"].tolist() == (FLOAT_BIAS if data_type == "FLOAT32" else INT_BIAS)
    if data_type != "FLOAT32":
        assert record["quant_axis"] == 0 and record["quant_scale"].size == CHANNELS


# bias: data type of the layer, a bias of shape [4] whose buffer holds six values.
LONGER = {
    "float": ("FLOAT32", float_bias([4], FLOAT_BIAS + [7.5, -9.0])),
    "int8": ("INT8", int_bias([4], axis=0, values=INT_BIAS + [100000, -100000])),
}


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("case", LONGER)
def test_bias_buffer_longer_than_its_shape_is_read_for_the_shape(code, case):
    data_type, bias = LONGER[case]
    graph, output = assert_matches_interpreter(code, data_type, one_layer(code, data_type, bias))
    assert bias_of(graph, output)["np_tensor"].tolist() == (FLOAT_BIAS if data_type == "FLOAT32" else INT_BIAS)
