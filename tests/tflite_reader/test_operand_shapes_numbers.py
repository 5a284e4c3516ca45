"""Operators whose operands differ in shape state the interpreter's output shape: a PRELU
broadcasts its input against a slope of higher rank, a PACK gives scalars and tensors of one
entry their packed axis;
each converts and computes the interpreter's numbers. A TRANSPOSE_CONV whose output_shape
holds another batch than its input is refused by name."""
import numpy as np
import pytest

from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

RNG = np.random.default_rng(34)


def values(shape):
    return RNG.standard_normal(shape).astype(np.float32)


@pytest.mark.parametrize("x_shape, alpha_shape, out_shape", [
    ([4, 14], [2, 4, 14], [2, 4, 14]),
    ([1, 3, 5], [2, 1, 1, 5], [2, 1, 3, 5]),
    ([1, 4, 4, 3], [3], [1, 4, 4, 3]),
], ids=["alpha of higher rank", "both broadcast", "per channel"])
def test_prelu_output_is_its_operands_broadcast(x_shape, alpha_shape, out_shape, capsys):
    alpha = values(alpha_shape)
    model = build({"x": t(x_shape), "alpha": t(alpha_shape, data=alpha.ravel()), "y": t(out_shape)},
                  [op("PRELU", ["x", "alpha"], ["y"])])
    x = values(x_shape)
    expected = interpreter_output(model, x)
    assert list(expected.shape) == out_shape
    np.testing.assert_allclose(converted_output(model, x), expected, rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("tensors, packed, axis", [
    ({"x": t([]), "c": t([], data=[2.5])}, ["x", "c"], 0),
    ({"x": t([]), "c": t([], data=[2.5]), "d": t([], data=[-1.0])}, ["c", "x", "d", "x"], 0),
    ({"x": t([]), "s": t([])}, ["x", "s", "x"], 0),
    ({"x": t([1]), "c": t([1], data=[2.5])}, ["x", "c"], 0),
    ({"x": t([1]), "s": t([1])}, ["s", "x"], 0),
    ({"x": t([1]), "c": t([1], data=[2.5])}, ["x", "c", "x"], 1),
    ({"x": t([1]), "s": t([1])}, ["s", "x"], -1),
], ids=["scalar and stored scalar", "repeated among stored scalars", "computed scalars", "tensors of one entry",
        "computed tensors of one entry", "tensors of one entry on axis 1", "computed tensors of one entry on axis -1"])
def test_pack_of_scalars_gives_each_its_axis(tensors, packed, axis, capsys):
    tensors = dict(tensors)
    operators = []
    if "s" in tensors:
        tensors["three"] = t([], data=[3.0])
        operators.append(op("MUL", ["x", "three"], ["s"], "MulOptions"))
    tensors["p"] = t(None)
    operators.append(op("PACK", packed, ["p"], "PackOptions", values_count=len(packed), axis=axis))
    model = build(tensors, operators)
    x = RNG.standard_normal(tensors["x"]["shape"]).astype(np.float32)
    expected = interpreter_output(model, x)
    got = converted_output(model, x)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-6)


def transposed_conv(in_batch, out_batch):
    return build({"shape": t([4], "INT32", data=[out_batch, 8, 8, 3]), "w": t([3, 3, 3, 2], data=values(54)),
                  "x": t([in_batch, 4, 4, 2]), "y": t([out_batch, 8, 8, 3])},
                 [op("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], "TransposeConvOptions", padding="SAME",
                     stride_w=2, stride_h=2)])


def test_transposed_convolution_of_another_batch_than_its_input_is_refused(capsys):
    with pytest.raises(ValueError, match="^TRANSPOSE_CONV y has an output_shape of batch 1, but its input x holds a "
                                         "batch of 2$"):
        TFLiteImporter(transposed_conv(2, 1)).run()


def test_transposed_convolution_of_its_inputs_batch_computes_the_interpreters_numbers(capsys):
    model = transposed_conv(2, 2)
    x = values([2, 4, 4, 2])
    np.testing.assert_allclose(converted_output(model, x), interpreter_output(model, x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("stored", [[2.5, 1.0, 3.0, 4.0], [2.5, 1.0, 3.0]], ids=["4 values", "3 values"])
def test_a_stored_scalar_is_its_first_value_however_long_its_buffer(stored, capsys):
    """A constant of shape [] whose buffer holds more values: the interpreter adds its first."""
    model = build({"x": t([1, 4]), "c": t([], data=stored), "y": t([1, 4])}, [op("ADD", ["x", "c"], ["y"], "AddOptions")])
    x = values([1, 4])
    expected = interpreter_output(model, x)
    np.testing.assert_allclose(expected, x + 2.5, rtol=1e-6)
    np.testing.assert_allclose(converted_output(model, x), expected, rtol=1e-6)


# Activations the reader writes as several nodes (a constant operand among them): over a scalar
# they keep its shape, as the interpreter does.
SEVERAL_NODES = {
    "HARD_SWISH": op("HARD_SWISH", ["x"], ["y"]),
    "LEAKY_RELU": op("LEAKY_RELU", ["x"], ["y"], "LeakyReluOptions", alpha=0.2),
    "ADD with a fused RELU6": op("ADD", ["x", "x"], ["y"], "AddOptions", fused_activation_function="RELU6"),
}


@pytest.mark.parametrize("shape", [[], [1], [2, 3]], ids=["scalar", "one entry", "2 x 3"])
@pytest.mark.parametrize("operator", SEVERAL_NODES.values(), ids=SEVERAL_NODES)
def test_activations_written_as_several_nodes_keep_a_scalars_shape(operator, shape, capsys):
    model = build({"x": t(shape), "y": t(shape)}, [operator])
    x = (np.random.default_rng(9).standard_normal(shape) * 4).astype(np.float32)
    expected = interpreter_output(model, x)
    actual = converted_output(model, x)
    assert np.shape(actual) == expected.shape == tuple(shape)
    np.testing.assert_allclose(actual, expected, rtol=1e-6, atol=1e-6)


def test_softmax_of_a_scalar_with_a_beta_is_refused_naming_the_models_node(capsys):
    """LiteRT refuses a softmax of rank 0, whatever its beta; the line names the softmax, not
    the product by beta the reader writes before it."""
    model = build({"x": t([]), "y": t([])}, [op("SOFTMAX", ["x"], ["y"], "SoftmaxOptions", beta=2.0)])
    with pytest.raises(ValueError, match=r"^Node y \(softmax\): axis 0 is outside the 0 dimensions of \[\]"):
        converted_output(model, np.float32(1.5))
