"""A bias the interpreter's own kernels refuse stops the conversion of its CONV_2D, DEPTHWISE_CONV_2D,
FULLY_CONNECTED or TRANSPOSE_CONV in one line naming the operator and the bias: a value count other
than the layer's output channels (float or integer data; more only when they are not stored) and,
on integer data, a bias that is not int32 or int64. A stored bias of more values, which TFLite
Micro runs on its first values, converts so, said in one warning line naming the first such node.
A bias quantized along an axis it does not have, which the interpreter's loader
refuses and TFLite Micro runs, converts: read along its one axis at the scale its layer adds it at,
said in one warning line naming the first such node."""
import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter, OpResolverType

import convert
from op_models import build, t
from test_bias_scale_numbers import (FILTER, OPERATORS, PER_CHANNEL, X_SCALE, bias_of, converted, data_shape, layer,
                                     layer_tensors, product, quant, x_for)
from tflite_models import interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

FILTER_SHAPES = {"CONV_2D": ([2, 1, 1, 2], 0), "DEPTHWISE_CONV_2D": ([1, 1, 1, 2], 3),
                 "FULLY_CONNECTED": ([2, 2], 0), "TRANSPOSE_CONV": ([2, 1, 1, 2], 0)}
PRODUCT = list(product(X_SCALE, PER_CHANNEL))


def one_layer(code, data_type, bias):
    """x -> `code` -> y over `data_type` data (integer data: an int8 filter at per-channel scales),
    two output channels, reading `bias` (a tensor of op_models) as b."""
    shape, axis = FILTER_SHAPES[code]
    values = (FILTER[:, 0] if code == "DEPTHWISE_CONV_2D" else FILTER).reshape(shape)
    if data_type == "FLOAT32":
        data_quant, w = None, t(shape, data=values / 10)
    else:
        data_quant, w = quant([X_SCALE]), t(shape, "INT8", data=values, quant=quant(PER_CHANNEL, axis))
    tensors = {"x": t(data_shape(code), data_type, quant=data_quant), "w": w, "b": bias,
               "y": t(data_shape(code), data_type, quant=data_quant)}
    if code == "TRANSPOSE_CONV":
        tensors["y_shape"] = t([4], "INT32", data=data_shape(code))
    return build(tensors, [layer(code, "x", "w", "b", "y")])


COUNT = "{op} node y has 2 output channels, but its bias b holds "
TYPE = "{op} node y over %s data reads bias b of type %s, where the interpreter takes an int32 or int64 bias"

# fault: data type, bias, the converter's line ({op} the operator), a piece of the interpreter's refusal.
FAULTS = {
    "int8 data, 1 value": ("INT8", t([1], "INT32", data=[900], quant=quant(PRODUCT[:1])), COUNT + "1 value", "bias"),
    "float data, 5 values of an input": ("FLOAT32", t([5]), COUNT + "5 values", "bias"),
    "float data, 1 value": ("FLOAT32", t([1], data=[0.5]), COUNT + "1 value", "bias"),
    "int8 data, int16 bias": ("INT8", t([2], "INT16", data=[900, -700], quant=quant(PRODUCT)),
                              TYPE % ("int8", "int16"), "bias"),
    "int8 data, int8 bias at scale 0": ("INT8", t([2], "INT8", data=[90, -70], quant=quant([0.0])),
                                        TYPE % ("int8", "int8"), "bias"),
    "int8 data, float32 bias": ("INT8", t([2], data=[0.5, 1]), TYPE % ("int8", "float32"), "bias"),
    "int16 data, int8 bias": ("INT16", t([2], "INT8", data=[90, -70], quant=quant(PRODUCT)),
                              TYPE % ("int16", "int8"), "bias"),
}


def interpreter_refusal(model):
    """What the interpreter's own kernels (no delegate) say when they refuse `model`; None when it runs."""
    try:
        interpreter = Interpreter(model_content=bytes(model),
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
        interpreter.allocate_tensors()
        detail = interpreter.get_input_details()[0]
        interpreter.set_tensor(detail["index"], np.zeros(detail["shape"], detail["dtype"]))
        interpreter.invoke()
    except (RuntimeError, ValueError) as error:
        return str(error)
    return None


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("fault", FAULTS)
def test_a_bias_the_interpreter_refuses_is_refused_in_one_line(code, fault, tmp_path, capsys):
    data_type, bias, line, refused_for = FAULTS[fault]
    model = one_layer(code, data_type, bias)
    said = interpreter_refusal(model)
    assert said is not None and refused_for in said
    with pytest.raises(ValueError) as error:
        TFLiteImporter(model).run()
    assert str(error.value) == line.format(op=code)
    path = tmp_path / "model.tflite"
    path.write_bytes(model)
    capsys.readouterr()
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line.format(op=code)]
    assert not (tmp_path / "model.kfm").exists()


# case: data type, the bias's shape, type, values and scales, the axis it is quantized along.
OFF_AXIS = {
    "int8 data, axis 3": ("INT8", [2], "INT32", [900, -700], PRODUCT, 3),
    "int8 data, axis 5": ("INT8", [2], "INT32", [900, -700], PRODUCT, 5),
    "int8 data, axis -1": ("INT8", [2], "INT32", [900, -700], PRODUCT, -1),
    "int8 data, [2, 1] bias, axis 3": ("INT8", [2, 1], "INT32", [[900], [-700]], PRODUCT, 3),
    "float data, axis 5": ("FLOAT32", [2], "FLOAT32", [0.5, 1], [0.1, 0.1], 5),
}
OFF_AXIS_WARNING = ("WARNING: The bias of {op} node y is quantized along axis {axis}, which a bias of rank {rank} "
                    "does not have; it is read along its one axis, at the scale its layer adds it at (so is every "
                    "such bias of the model)")


def off_axis_layer(code, case, on_axis_0=False):
    """The case's layer, or its copy whose bias is its values along axis 0."""
    data_type, shape, type_, values, scales, axis = OFF_AXIS[case]
    if on_axis_0:
        shape, values, axis = [2], np.ravel(values), 0
    return one_layer(code, data_type, t(shape, type_, data=values, quant=quant(scales, axis)))


def converted_to_the_interpreters_numbers(code, data_type, model, reference_model):
    """The converted model's graph and output node, its numbers checked against the interpreter's
    on reference_model, the file as the interpreter reads it."""
    x = x_for(code) if data_type == "INT8" else np.random.default_rng(2).standard_normal(data_shape(code))
    x = x.astype(np.int8 if data_type == "INT8" else np.float32)
    expected = interpreter_output(reference_model, x)
    graph, output, actual = converted(model, x)
    if data_type == "INT8":
        assert np.abs(actual.astype(int) - expected.astype(int)).max() <= 1
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-6)
    return graph, output


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("case", OFF_AXIS)
def test_a_bias_off_its_axes_converts_to_the_numbers_of_its_copy_on_axis_0(code, case, capsys):
    data_type, shape, _, _, _, axis = OFF_AXIS[case]
    model = off_axis_layer(code, case)
    assert "quantized_dimension must be in range" in interpreter_refusal(model)
    capsys.readouterr()
    graph, output = converted_to_the_interpreters_numbers(code, data_type, model,
                                                           off_axis_layer(code, case, on_axis_0=True))
    bias = bias_of(graph, output)
    assert bias["quant_axis"] == 0 and bias["output_shape"] == [2]
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: The bias of ")]
    assert said == [OFF_AXIS_WARNING.format(op=code, axis=axis, rank=len(shape))]


@pytest.mark.parametrize("code", OPERATORS)
def test_biases_off_their_axes_are_said_once_naming_the_first(code, capsys):
    """x -> layer h -> layer y, each bias quantized along axis 3: one line, naming h."""
    data_type, shape, type_, values, scales, axis = OFF_AXIS["int8 data, axis 3"]
    tensors = {"x": t(data_shape(code), "INT8", quant=quant([X_SCALE])),
               **layer_tensors(code, "w", "c", "h", PER_CHANNEL, None, y_scale=X_SCALE),
               **layer_tensors(code, "w", "b", "y", PER_CHANNEL, None)}
    for bias in ("b", "c"):
        tensors[bias] = t(shape, type_, data=values, quant=quant(scales, axis))
    model = build(tensors, [layer(code, "x", "w", "c", "h"), layer(code, "h", "w", "b", "y")])
    TFLiteImporter(model).run()
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: The bias of ")]
    assert said == [OFF_AXIS_WARNING.replace("node y", "node h").format(op=code, axis=axis, rank=1)]


# case: data type, a bias of five values for the two output channels, the first two at the scales
# the layer adds them at.
LONGER = {
    "int8 data": ("INT8", t([5], "INT32", data=[900, -700, 5, 6, 7], quant=quant(list(PRODUCT) + [1e-4] * 3))),
    "float data": ("FLOAT32", t([5], data=[0.5, 1, 1.5, 2, 2.5])),
}
LONGER_WARNING = ("WARNING: The bias of {op} node y holds 5 values for its 2 output channels; the first 2 are read, "
                  "as TFLite Micro reads them (so is every such bias of the model)")


@pytest.mark.parametrize("code", OPERATORS)
@pytest.mark.parametrize("case", LONGER)
def test_a_longer_stored_bias_converts_to_the_numbers_of_its_first_values(code, case, capsys):
    data_type, bias = LONGER[case]
    model = one_layer(code, data_type, bias)
    assert "bias" in interpreter_refusal(model)
    first = dict(bias, shape=[2], data=bias["data"][:2], quant=bias["quant"] and quant(PRODUCT))
    capsys.readouterr()
    graph, output = converted_to_the_interpreters_numbers(code, data_type, model, one_layer(code, data_type, first))
    assert bias_of(graph, output)["np_tensor"].tolist() == bias["data"][:2]
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: The bias of ")]
    assert said == [LONGER_WARNING.format(op=code)]
