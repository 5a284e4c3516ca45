"""Element-wise, activation and conversion handlers: the node each adds, and
the values folded from known inputs (numpy's values, in the node's own type)."""

import numpy as np
import pytest

from op_models import dispatched, in_edges, op, record, t

REPORTED = [("RELU", "relu"), ("RELU6", "relu6"), ("NEG", "neg"), ("SIN", "sin"), ("SQRT", "sqrt"),
            ("COS", "cos"), ("ELU", "elu")]
FOLDED = [("FLOOR", "floor", np.floor), ("ABS", "abs", np.absolute), ("EXP", "exp", np.exp),
          ("TANH", "tanh", np.tanh), ("LOGISTIC", "sigmoid", lambda v: 1 / (1 + np.exp(-v)))]
INT8_OUT = (([0.5], [-1], 0))


def unary(code, data=None, type_="FLOAT32", quant=None, out_quant=None):
    return dispatched({"x": t([1, 3], type_, data, quant), "y": t([1, 3], type_, quant=out_quant)},
                      [op(code, ["x"], ["y"])])


@pytest.mark.parametrize("code, name", REPORTED)
def test_unary_without_folding_reports_a_known_input(code, name, capsys):
    importer = unary(code, [-1.5, 0.0, 2.7])
    assert capsys.readouterr().out.splitlines() == [f"Calculation not implemented for {code}"]
    node = record(importer, "y")
    assert list(node) == ["op", "x", "datatype", "output_shape"]
    assert node["op"] == name and node["x"] == "x" and node["output_shape"] == [1, 3]
    assert in_edges(importer, "y") == ["x"]


@pytest.mark.parametrize("code, name, function", FOLDED)
def test_unary_with_folding_gives_numpys_value(code, name, function, capsys):
    importer = unary(code, [-1.5, 0.0, 2.7])
    node = record(importer, "y")
    assert node["op"] == name and in_edges(importer, "y") == ["x"]
    expected = function(np.asarray([[-1.5, 0.0, 2.7]], np.float32))
    assert node["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(node["np_tensor"], expected)
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("code, name", REPORTED + [(c, n) for c, n, _ in FOLDED])
def test_unary_of_an_operator_output_carries_the_output_quantization(code, name, capsys):
    importer = unary(code, type_="INT8", quant=([0.1], [3], 0), out_quant=([0.25, 0.5, 1.0], [1, 2, 3], 1))
    node = record(importer, "y")
    assert node["datatype"] == np.int8 and "np_tensor" not in node
    np.testing.assert_array_equal(node["quant_scale"], np.float32([0.25, 0.5, 1.0]))
    np.testing.assert_array_equal(node["zero_point"], [1, 2, 3])
    assert node["quant_axis"] == 1
    assert capsys.readouterr().out == ""


def test_logistic_of_a_quantized_constant_is_folded_in_real_numbers(capsys):
    """int8 steps -128..127 stand for (q - zp) * scale; the result is requantized to the output's."""
    importer = unary("LOGISTIC", [-10, 0, 10], "INT8", quant=([0.5], [0], 0), out_quant=([1 / 256], [-128], 0))
    real = 1 / (1 + np.exp(-np.float64([-5.0, 0.0, 5.0])))
    np.testing.assert_array_equal(record(importer, "y")["np_tensor"], np.int8([np.round(real * 256) - 128]))


@pytest.mark.filterwarnings("ignore:overflow encountered in exp")
def test_logistic_saturates_without_error(capsys):
    importer = unary("LOGISTIC", [-1000.0, 0.0, 1000.0])
    np.testing.assert_array_equal(record(importer, "y")["np_tensor"], np.float32([[0.0, 0.5, 1.0]]))


def binary(code, x, y, type_="FLOAT32", activation="NONE", quant=(None, None, None), options="AddOptions"):
    shapes = [np.shape(x) or [1], np.shape(y) or [1]]
    tensors = {
        "a": t(list(np.shape(x)), type_, None if x is None else np.ravel(x).tolist(), quant[0]),
        "b": t(list(np.shape(y)), type_, None if y is None else np.ravel(y).tolist(), quant[1]),
        "c": t(list(np.broadcast_shapes(*shapes)), type_, quant=quant[2]),
    }
    options = {"ADD": "AddOptions", "SUB": "SubOptions", "MUL": "MulOptions", "DIV": "DivOptions"}[code]
    return dispatched(tensors, [op(code, ["a", "b"], ["c"], options, fused_activation_function=activation)])


@pytest.mark.parametrize("code, name, expected", [
    ("ADD", "add", [7.0, 9.0]), ("SUB", "sub", [3.0, 5.0]), ("MUL", "mul", [10.0, 14.0]),
    ("DIV", "div", [2.5, 3.5])])
def test_binary_of_two_constants_folds(code, name, expected, capsys):
    importer = binary(code, [5.0, 7.0], [2.0])
    node = record(importer, "c")
    assert list(node) == ["op", "x", "y", "activation", "datatype", "output_shape", "np_tensor"]
    assert node["op"] == name and node["activation"] == "linear" and node["output_shape"] == [2]
    np.testing.assert_array_equal(node["np_tensor"], np.float32(expected))
    assert node["np_tensor"].dtype == np.float32
    assert in_edges(importer, "c") == ["a", "b"]


@pytest.mark.parametrize("activation, expected", [
    ("RELU", [0.0, 4.0, 9.0]), ("RELU6", [0.0, 4.0, 6.0]), ("TANH", np.tanh(np.float32([-3.0, 4.0, 9.0])))])
def test_fused_activation_applies_to_the_folded_value(activation, expected, capsys):
    """After the constant pass drops `activation`, only the value carries it."""
    importer = binary("ADD", [-4.0, 3.0, 8.0], [1.0], activation=activation)
    node = record(importer, "c")
    assert node["activation"] == activation.lower()
    np.testing.assert_allclose(node["np_tensor"], expected, rtol=1e-6)


def test_quantized_sum_is_computed_on_real_values_and_saturates(capsys):
    """int8 100 + 100 with scale 1 is 200, which the output's range clips to 127
    instead of wrapping to -56."""
    q = ([1.0], [0], 0)
    importer = binary("ADD", np.int8([100, -100]), np.int8([100]), "INT8", quant=(q, q, q))
    node = record(importer, "c")
    np.testing.assert_array_equal(node["np_tensor"], np.int8([127, 0]))
    assert node["np_tensor"].dtype == np.int8


def test_quantized_operands_of_different_scales_are_requantized(capsys):
    importer = binary("MUL", np.int8([20, -8]), np.int8([4]), "INT8",
                      quant=(([0.5], [0], 0), ([0.25], [2], 0), ([0.1], [-3], 0)))
    real = np.float64([10.0, -4.0]) * 0.5
    np.testing.assert_array_equal(record(importer, "c")["np_tensor"], np.int8(np.round(real / 0.1) - 3))


def test_integer_division_keeps_the_integer_type(capsys):
    """The interpreter divides int32 tensors toward zero into int32."""
    importer = binary("DIV", np.int32([1, 7, -7]), np.int32([2]), "INT32")
    value = record(importer, "c")["np_tensor"]
    assert value.dtype == np.int32
    np.testing.assert_array_equal(value, [0, 3, -3])


def test_binary_with_one_unknown_operand_neither_folds_nor_reports(capsys):
    importer = binary("ADD", None, [1.0])
    node = record(importer, "c")
    assert "np_tensor" not in node and in_edges(importer, "c") == ["a", "b"]
    assert capsys.readouterr().out == ""


def test_fused_activation_code_outside_the_schema_warns_and_stays_linear(capsys):
    """The interpreter applies no activation for it either."""
    assert record(binary("MUL", None, [2.0], activation=7), "c")["activation"] == "linear"
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Fused Activation Code 7 not supported                 defaulting to no activation."]


def test_binary_output_shape_broadcasts(capsys):
    importer = dispatched({"a": t([1, 1, 1, 16]), "b": t([1, 8, 8, 1]), "c": t([1, 8, 8, 16])},
                          [op("MUL", ["a", "b"], ["c"], "MulOptions")])
    assert record(importer, "c")["output_shape"] == [1, 8, 8, 16]


def softmax(shape, data=None, beta=1.0, type_="FLOAT32", quant=None):
    return dispatched({"x": t(shape, type_, data, quant), "y": t(shape, type_, quant=quant)},
                      [op("SOFTMAX", ["x"], ["y"], "SoftmaxOptions", beta=beta)])


@pytest.mark.parametrize("shape, axes", [([1, 10], [1]), ([1, 2, 2, 5], [3]), ([4], [0])])
def test_softmax_normalises_the_last_axis(shape, axes, capsys):
    importer = softmax(shape)
    node = record(importer, "y")
    assert list(node) == ["op", "x", "axes", "beta", "datatype", "format", "output_shape"]
    assert node["axes"] == axes and node["beta"] == 1.0 and node["format"] == "none"
    assert list(importer.nxgraph) == ["x", "y"] and in_edges(importer, "y") == ["x"]


# The model file's softmax has no beta: the operand is scaled by it first.
@pytest.mark.parametrize("type_, dtype, beta", [("FLOAT32", np.float32, 0.5), ("FLOAT32", np.float32, 0.0),
                                                ("FLOAT16", np.float16, 2.5)])
def test_softmax_with_a_beta_scales_its_operand(type_, dtype, beta, capsys):
    importer = softmax([1, 2, 5], beta=beta, type_=type_)
    graph = importer.nxgraph
    assert list(graph) == ["x", "y_zq_beta", "y_zq_beta_scaled", "y"]
    constant = record(importer, "y_zq_beta")
    assert (constant["op"], constant["output_shape"], constant["datatype"]) == ("constant", [1], dtype)
    assert constant["np_tensor"].dtype == dtype and constant["np_tensor"].tolist() == [beta]
    assert record(importer, "y_zq_beta_scaled") == {"op": "mul", "x": "x", "y": "y_zq_beta",
                                                    "output_shape": [1, 2, 5], "datatype": dtype}
    assert in_edges(importer, "y_zq_beta_scaled") == ["x", "y_zq_beta"]
    node = record(importer, "y")
    assert list(node) == ["op", "x", "axes", "beta", "datatype", "format", "output_shape"]
    assert (node["x"], node["beta"], node["axes"]) == ("y_zq_beta_scaled", 1.0, [2])
    assert in_edges(importer, "y") == ["y_zq_beta_scaled"] and importer.tensor_map[1] == "y"
    assert capsys.readouterr().out == ""


def test_softmax_with_a_beta_of_an_integer_operand_is_refused(capsys):
    with pytest.raises(ValueError, match="^Softmax y has a beta of 0.5 on an operand of type int8, "
                                         "which the model file cannot hold$"):
        softmax([1, 10], beta=0.5, type_="INT8", quant=([0.1], [0], 0))


@pytest.mark.parametrize("beta", [1.0, 0.5, 0.0])
def test_softmax_of_a_constant_along_the_last_axis(beta, capsys):
    data = np.float32([[[0.0, 1.0, 2.0], [3.0, 5.0, 1000.0]]])
    value = record(softmax([1, 2, 3], data.ravel().tolist(), beta), "y")["np_tensor"]
    scaled = data.astype(np.float64) * beta
    e = np.exp(scaled - scaled.max(axis=-1, keepdims=True))
    np.testing.assert_allclose(value, e / e.sum(axis=-1, keepdims=True), rtol=1e-6, atol=1e-30)
    assert value.dtype == np.float32 and not np.isnan(value).any()


def dequantize(data, type_, quant, shape=None, out_quant=None):
    shape = shape or [len(data)]
    return dispatched({"q": t(shape, type_, data, quant), "f": t(shape, quant=out_quant)},
                      [op("DEQUANTIZE", ["q"], ["f"])])


def test_dequantize_folds_with_the_inputs_scale(capsys):
    importer = dequantize([-1, 0, 1, 3], "INT8", ([0.5], [-1], 0))
    node = record(importer, "f")
    assert list(node) == ["op", "x", "datatype", "output_shape", "np_tensor"]
    np.testing.assert_array_equal(node["np_tensor"], np.float32([0.0, 0.5, 1.0, 2.0]))
    assert capsys.readouterr().out == ""


def test_dequantize_ignores_the_outputs_own_scale(capsys):
    node = record(dequantize([-1, 0, 1, 3], "INT8", ([0.5], [-1], 0), out_quant=([4.0], [7], 0)), "f")
    np.testing.assert_array_equal(node["np_tensor"], np.float32([0.0, 0.5, 1.0, 2.0]))
    np.testing.assert_array_equal(node["quant_scale"], np.float32([4.0]))


def test_per_axis_dequantize_uses_the_quantized_dimension(capsys):
    """Two scales on dimension 0 of a [2, 3] weight: one per row, not per column."""
    node = record(dequantize([1, 2, 3, 4, 5, 6], "INT8", ([0.5, 2.0], [0, 1], 0), shape=[2, 3]), "f")
    np.testing.assert_array_equal(node["np_tensor"], np.float32([[0.5, 1.0, 1.5], [6.0, 8.0, 10.0]]))


def test_dequantize_of_float16_weights_widens_them(capsys):
    values = np.float16([0.1, -2.5, 65504.0])
    node = record(dequantize(values.tolist(), "FLOAT16", None), "f")
    assert node["np_tensor"].dtype == np.float32
    np.testing.assert_array_equal(node["np_tensor"], values.astype(np.float32))


def test_dequantize_of_an_operator_output_adds_the_node_only(capsys):
    importer = dispatched({"x": t([4], "INT8", quant=([0.5], [0], 0)), "f": t([4])},
                          [op("DEQUANTIZE", ["x"], ["f"])])
    assert list(record(importer, "f")) == ["op", "x", "datatype", "output_shape"]
    assert capsys.readouterr().out == ""


@pytest.mark.parametrize("code, name, keys", [
    ("QUANTIZE", "quant", ["op", "x", "datatype", "format", "output_shape", "quant_scale", "zero_point", "quant_axis"]),
    ("CAST", "cast", ["op", "x", "datatype", "output_shape"])])
def test_quantize_and_cast_report_a_known_input(code, name, keys, capsys):
    importer = dispatched({"x": t([2], data=[1.0, 2.0]), "y": t([2], "INT8", quant=([0.5], [1], 0))},
                          [op(code, ["x"], ["y"])])
    node = record(importer, "y")
    assert node["op"] == name and list(node) == keys and "np_tensor" not in node
    assert capsys.readouterr().out.splitlines() == [f"Calculation not implemented for {code}"]


def test_prelu_leaky_relu_and_l2_normalization(capsys):
    importer = dispatched(
        {"x": t([1, 8, 8, 16]), "slope": t([1, 1, 16], data=[0.1] * 16), "p": t([1, 8, 8, 16]),
         "l": t([1, 8, 8, 16]), "n": t([1, 8, 8, 16])},
        [op("PRELU", ["x", "slope"], ["p"]), op("LEAKY_RELU", ["p"], ["l"], "LeakyReluOptions", alpha=0.2),
         op("L2_NORMALIZATION", ["l"], ["n"], "L2NormOptions", fused_activation_function="RELU")])
    assert record(importer, "p") == {"op": "prelu", "x": "x", "scales": "slope", "datatype": np.float32,
                                     "output_shape": [1, 8, 8, 16]}
    assert in_edges(importer, "p") == ["x", "slope"]
    assert record(importer, "l")["alpha"] == 0.20000000298023224
    assert list(record(importer, "n")) == ["op", "x", "datatype", "output_shape"]
    assert capsys.readouterr().out == ""


def test_float32_hard_swish_becomes_engine_operations(capsys):
    importer = dispatched({"x": t([1, 4]), "h": t([1, 4])}, [op("HARD_SWISH", ["x"], ["h"])])
    graph = importer.nxgraph
    assert list(graph.nodes)[1:] == ["h_zq_3", "h_zq_plus_3", "h_zq_relu6", "h_zq_6", "h_zq_div6", "h"]
    assert [graph.nodes[n]["op"] for n in list(graph.nodes)[1:]] == [
        "constant", "add", "relu6", "constant", "div", "mul"]
    assert list(graph.edges) == [("x", "h_zq_plus_3"), ("x", "h"), ("h_zq_3", "h_zq_plus_3"),
                                 ("h_zq_plus_3", "h_zq_relu6"), ("h_zq_relu6", "h_zq_div6"),
                                 ("h_zq_6", "h_zq_div6"), ("h_zq_div6", "h")]
    np.testing.assert_array_equal(graph.nodes["h_zq_6"]["np_tensor"], np.float32([6.0]))
    assert importer.tensor_map == {0: "x", 1: "h"}


@pytest.mark.parametrize("type_", ["INT8", "FLOAT16"])
def test_other_hard_swish_types_keep_one_swish_node(type_, capsys):
    quant = ([0.1], [0], 0) if type_ == "INT8" else None
    importer = dispatched({"x": t([1, 4], type_, [1, 2, 3, 4], quant), "h": t([1, 4], type_, quant=quant)},
                          [op("HARD_SWISH", ["x"], ["h"])])
    node = record(importer, "h")
    assert (node["op"], node["hard"], node["beta"]) == ("swish", 1, 1)
    assert type(node["beta"]) is int
    assert capsys.readouterr().out.splitlines() == ["Calculation not implemented for HARD_SWISH"]


# Two constants of 12000 values each would broadcast to 144 million.
BLOWUP = 12000


@pytest.mark.parametrize("code, options", [("ADD", "AddOptions"), ("MUL", "MulOptions")])
def test_constants_that_broadcast_too_large_are_not_folded(code, options, capsys):
    ones = np.ones(BLOWUP)
    importer = dispatched({"a": t([BLOWUP, 1], data=ones), "b": t([1, BLOWUP], data=ones),
                           "y": t([BLOWUP, BLOWUP])}, [op(code, ["a", "b"], ["y"], options)])
    assert capsys.readouterr().out.splitlines() == [f"Calculation not implemented for {code}"]
    node = record(importer, "y")
    assert "np_tensor" not in node and node["output_shape"] == [BLOWUP, BLOWUP]
    assert in_edges(importer, "y") == ["a", "b"]
