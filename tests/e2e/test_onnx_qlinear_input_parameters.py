"""A QLinear operator reads the integers of its inputs with the scale and zero point it gives them,
as onnxruntime does, whatever parameters their producer quantized them with: QuantizeLinear by one
pair -> (a layer that only moves the integers, another QLinear operator, or none) -> each QLinear
operator reading them with an equal pair, another scale, another zero point or both, per tensor or
along an axis -> DequantizeLinear gives onnxruntime's numbers within one step of the output's scale.
Where the pair is equal the file is the one written when the operator reads the QuantizeLinear's
own initializers. A constant, or the integers of a model input, that two operators read with
different pairs is each one's own. Integers quantized with a scale of 0 hold nothing to read them
again from: the operator is refused by name with the input and both pairs."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import helper

from test_onnx_layout_numbers import converted
from test_onnx_operator_numbers import model, run_command
from test_onnx_qoperator_moves import ONE_STEP, output_off_by

QUANTIZED = (0.05, 128)
READ_WITH = {"equal pair": (0.05, 128), "other scale": (0.08, 128), "other zero point": (0.05, 100),
             "both": (0.08, 90)}
OUTPUT = (0.1, 128)
# a sigmoid's output lies in [0, 1]
OUTPUTS = {"QLinearSigmoid": (1 / 256, 0)}
IMAGE, MATRIX, ROWS = [1, 3, 6, 6], [4, 5], [5, 3]


def integers(low, high, shape, dtype=np.uint8):
    """The same values in every model."""
    return np.random.default_rng(29).integers(low, high, shape).astype(dtype)


def pair(prefix, scale, zero, zero_type=np.uint8):
    return [(prefix + "_scale", np.float32(scale)), (prefix + "_zero", zero_type(zero))]


def reading(op, inputs, **attributes):
    domain = "" if op in ("QLinearConv", "QLinearMatMul") else "com.microsoft"
    return helper.make_node(op, inputs, ["r"], domain=domain, **attributes)


# Each operator: the shape of x and, given the integers' name and the names of the pair the operator
# reads them with, its node and constants. Binary operators read the same integers twice, with that
# pair at one input and with their own at the other.
def conv(data, read):
    constants = [("w", integers(-100, 100, [4, 3, 3, 3], np.int8))] + pair("w", 0.003, 0, np.int8)
    return reading("QLinearConv", [data, *read, "w", "w_scale", "w_zero", "y_scale", "y_zero"]), constants


def matmul_a(op, b_type):
    def make(data, read):
        b = integers(0, 256, ROWS) if b_type == np.uint8 else integers(-100, 100, ROWS, np.int8)
        bias = [""] if op == "QGemm" else []
        inputs = [data, *read, "b", "b_scale", "b_zero", *bias, "y_scale", "y_zero"]
        return reading(op, inputs), [("b", b)] + pair("b", 0.01, 128 if b_type == np.uint8 else 0, b_type)
    return make


def matmul_b(op):
    def make(data, read):
        bias = [""] if op == "QGemm" else []
        inputs = ["a", "a_scale", "a_zero", data, *read, *bias, "y_scale", "y_zero"]
        return reading(op, inputs), [("a", integers(0, 256, MATRIX))] + pair("a", 0.01, 128)
    return make


def binary(op, other_first):
    def make(data, read):
        own = [data, "q_scale", "q_zero"]
        other = [data, *read]
        return reading(op, (other + own if other_first else own + other) + ["y_scale", "y_zero"]), []
    return make


def concat(data, read):
    return reading("QLinearConcat", ["y_scale", "y_zero", data, *read, data, "q_scale", "q_zero"], axis=1), []


def single(op, **attributes):
    return lambda data, read: (reading(op, [data, *read, "y_scale", "y_zero"], **attributes), [])


OPERATORS = {
    "QLinearConv": (IMAGE, conv),
    "QLinearMatMul A": (MATRIX, matmul_a("QLinearMatMul", np.uint8)),
    "QLinearMatMul B": (ROWS, matmul_b("QLinearMatMul")),
    "QGemm A": (MATRIX, matmul_a("QGemm", np.int8)),
    "QGemm B": (ROWS, matmul_b("QGemm")),
    "QLinearAdd A": (IMAGE, binary("QLinearAdd", True)),
    "QLinearAdd B": (IMAGE, binary("QLinearAdd", False)),
    "QLinearMul A": (IMAGE, binary("QLinearMul", True)),
    "QLinearMul B": (IMAGE, binary("QLinearMul", False)),
    "QLinearConcat": (IMAGE, concat),
    "QLinearAveragePool": (IMAGE, single("QLinearAveragePool", kernel_shape=[2, 2])),
    "QLinearGlobalAveragePool": (IMAGE, single("QLinearGlobalAveragePool")),
    "QLinearLeakyRelu": (IMAGE, single("QLinearLeakyRelu", alpha=0.1)),
    "QLinearSigmoid": (IMAGE, single("QLinearSigmoid")),
}


def quantized_then_read(operator, read_with, moves=(), move_constants=(), shape=None, quantized=QUANTIZED):
    """x (of the operator's shape, or `shape`) -> QuantizeLinear by `quantized` -> q -> `moves` (to
    "moved") -> the operator reading the integers with `read_with` (None: the QuantizeLinear's own
    initializers) -> r -> DequantizeLinear by the operator's output pair -> y."""
    operator_shape, make = OPERATORS[operator]
    read = ["q_scale", "q_zero"] if read_with is None else ["read_scale", "read_zero"]
    node, constants = make("moved" if moves else "q", read)
    nodes = [helper.make_node("QuantizeLinear", ["x", "q_scale", "q_zero"], ["q"]), *moves, node,
             helper.make_node("DequantizeLinear", ["r", "y_scale", "y_zero"], ["y"])]
    constants += pair("q", *quantized) + pair("y", *OUTPUTS.get(operator, OUTPUT)) + list(move_constants)
    if read_with is not None:
        constants += pair("read", *read_with)
    return model(nodes, shape or operator_shape, constants, microsoft=True)


def steps_off(onnx_model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(23).uniform(-2, 5, shape).astype(np.float32)
    return output_off_by(path, x, feed="x")[0]


def written(onnx_model, tmp_path):
    path = tmp_path / "written.onnx"
    onnx.save(onnx_model, str(path))
    return converted(path)[0]


@pytest.mark.parametrize("read_with", READ_WITH.values(), ids=READ_WITH.keys())
@pytest.mark.parametrize("operator", OPERATORS)
def test_qlinear_operator_reads_the_integers_with_its_own_parameters(operator, read_with, tmp_path):
    assert steps_off(quantized_then_read(operator, read_with), tmp_path) <= ONE_STEP


@pytest.mark.parametrize("operator", OPERATORS)
def test_an_equal_pair_writes_the_file_of_the_producers_own_pair(operator, tmp_path):
    own = written(quantized_then_read(operator, None), tmp_path)
    assert written(quantized_then_read(operator, READ_WITH["equal pair"]), tmp_path) == own


CHANNELS = ([0.05, 0.03, 0.07], [128, 120, 140])
COLUMNS = ([0.05, 0.08, 0.06], [128, 100, 128])


ALONG_AN_AXIS = [
    pytest.param("QLinearConv", CHANNELS, QUANTIZED, id="per channel read per tensor by QLinearConv"),
    pytest.param("QLinearAveragePool", CHANNELS, QUANTIZED, id="per channel read per tensor by QLinearAveragePool"),
    pytest.param("QLinearSigmoid", CHANNELS, QUANTIZED, id="per channel read per tensor by QLinearSigmoid"),
    pytest.param("QLinearGlobalAveragePool", CHANNELS, QUANTIZED,
                 id="per channel read per tensor by QLinearGlobalAveragePool"),
    pytest.param("QLinearLeakyRelu", CHANNELS, READ_WITH["both"], id="per channel read per tensor by QLinearLeakyRelu"),
    pytest.param("QLinearMatMul B", QUANTIZED, COLUMNS, id="per tensor read per column by QLinearMatMul"),
    pytest.param("QGemm B", QUANTIZED, COLUMNS, id="per tensor read per column by QGemm"),
]


@pytest.mark.parametrize("operator, quantized, read_with", ALONG_AN_AXIS)
def test_integers_quantized_or_read_along_an_axis(operator, quantized, read_with, tmp_path):
    assert steps_off(quantized_then_read(operator, read_with, quantized=quantized), tmp_path) <= ONE_STEP


def move(op, inputs=(), output="moved", **attributes):
    return helper.make_node(op, ["q", *inputs], [output], **attributes)


MOVES = [
    pytest.param("QLinearLeakyRelu", [move("MaxPool", kernel_shape=[2, 2])], [], None, id="MaxPool, QLinearLeakyRelu"),
    pytest.param("QLinearConv", [move("Transpose", perm=[0, 1, 3, 2])], [], None, id="Transpose, QLinearConv"),
    pytest.param("QLinearMatMul A", [move("Reshape", ["shape"])], [("shape", np.int64([4, 5]))], [20],
                 id="Reshape, QLinearMatMul A"),
    pytest.param("QLinearSigmoid", [move("Pad", ["pads", "q_zero"])], [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))],
                 None, id="Pad, QLinearSigmoid"),
    # integers a QLinear operator computes with the same output pair
    pytest.param("QLinearSigmoid", [move("QLinearLeakyRelu", ["q_scale", "q_zero", "q_scale", "q_zero"],
                                         domain="com.microsoft", alpha=0.2)], [], None,
                 id="QLinearLeakyRelu, QLinearSigmoid"),
]


@pytest.mark.parametrize("read_with", READ_WITH.values(), ids=READ_WITH.keys())
@pytest.mark.parametrize("operator, moves, constants, shape", MOVES)
def test_integers_read_with_other_parameters_after_a_move(operator, moves, constants, shape, read_with, tmp_path):
    assert steps_off(quantized_then_read(operator, read_with, moves, constants, shape), tmp_path) <= ONE_STEP


# A constant two operators read: QLinearAdd's B, or QLinearConv's filter (scales one per output channel).
CONSTANT_READERS = {
    "QLinearAdd": (dict(), lambda: integers(0, 256, IMAGE), np.uint8),
    "QLinearConv": (dict(pads=[1, 1, 1, 1]), lambda: integers(-100, 100, [4, 3, 3, 3], np.int8), np.int8),
}


def constant_read_twice(reader, first, second):
    """q and the constant k read with `first` by `reader`, beside the same read with `second`, joined."""
    attributes, values, zero_type = CONSTANT_READERS[reader]

    def node(k_pair, output):
        return helper.make_node(reader, ["q", "q_scale", "q_zero", "k", *k_pair, "y_scale", "y_zero"], [output],
                                domain="" if reader == "QLinearConv" else "com.microsoft", **attributes)

    nodes = [helper.make_node("QuantizeLinear", ["x", "q_scale", "q_zero"], ["q"]),
             node(["k1_scale", "k1_zero"], "a1"), node(["k2_scale", "k2_zero"], "a2"),
             reading("QLinearConcat", ["y_scale", "y_zero", "a1", "y_scale", "y_zero", "a2", "y_scale", "y_zero"],
                     axis=1),
             helper.make_node("DequantizeLinear", ["r", "y_scale", "y_zero"], ["y"])]
    constants = [("k", values())] + pair("q", *QUANTIZED) + pair("k1", *first, zero_type) + \
        pair("k2", *second, zero_type) + pair("y", *OUTPUT)
    return model(nodes, IMAGE, constants, microsoft=True)


FILTER = (0.003, 0)
CONSTANTS_READ_TWICE = [
    *(pytest.param("QLinearAdd", READ_WITH["equal pair"], second, id="QLinearAdd, " + kind)
      for kind, second in READ_WITH.items()),
    pytest.param("QLinearConv", FILTER, FILTER, id="QLinearConv filter, equal pair"),
    pytest.param("QLinearConv", FILTER, (0.006, 0), id="QLinearConv filter, other scale"),
    pytest.param("QLinearConv", FILTER, ([0.003, 0.004, 0.005, 0.006], [0] * 4),
                 id="QLinearConv filter, scales per output channel"),
]


@pytest.mark.parametrize("reader, first, second", CONSTANTS_READ_TWICE)
def test_a_constant_two_operators_read_with_different_pairs(reader, first, second, tmp_path):
    assert steps_off(constant_read_twice(reader, first, second), tmp_path) <= ONE_STEP


def integer_input_read_twice(second):
    """The uint8 model input x read by a QLinearLeakyRelu with QUANTIZED and by a QLinearSigmoid with
    `second`, their results added."""
    nodes = [reading("QLinearLeakyRelu", ["x", "q_scale", "q_zero", "y_scale", "y_zero"], alpha=0.1),
             helper.make_node("QLinearSigmoid", ["x", "s_scale", "s_zero", "y_scale", "y_zero"], ["s"],
                              domain="com.microsoft"),
             helper.make_node("QLinearAdd", ["r", "y_scale", "y_zero", "s", "y_scale", "y_zero", "y_scale", "y_zero"],
                              ["a"], domain="com.microsoft"),
             helper.make_node("DequantizeLinear", ["a", "y_scale", "y_zero"], ["y"])]
    onnx_model = model(nodes, IMAGE, pair("q", *QUANTIZED) + pair("s", *second) + pair("y", 0.02, 128), microsoft=True)
    onnx_model.graph.input[0].type.tensor_type.elem_type = onnx.TensorProto.UINT8
    return onnx_model


@pytest.mark.parametrize("second", READ_WITH.values(), ids=READ_WITH.keys())
def test_integers_of_a_model_input_two_operators_read_with_different_pairs(second, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(integer_input_read_twice(second), str(path))
    x = np.random.default_rng(3).integers(0, 256, IMAGE).astype(np.uint8)
    assert output_off_by(path, x, feed="x")[0] <= ONE_STEP


def test_integers_quantized_with_a_scale_of_0_are_refused_by_their_quantize_linear(tmp_path, capsys):
    onnx_model = quantized_then_read("QLinearLeakyRelu", (0.08, 90), quantized=(0.0, 128))
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    reason = ("Node q: the scale q_scale of its output holds 0, a negative value, one that is not finite or one "
              "below float32's normal numbers, which a file does not hold")
    assert printed.err.splitlines() == ["Cannot convert: " + reason]
    page = " ".join((Path(__file__).resolve().parents[2] / "docs" / "onnx.md").read_text().split())
    assert '"%s"' % reason in page
