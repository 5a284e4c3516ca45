"""QLinear operators whose operands come in the other forms onnxruntime takes: a QLinearMatMul whose
constant A has leading ones, a QGemm whose bias C is [1, N], [1], [1, 1], a scalar, [M, N] or [M, 1],
or whose result is float, each within one quantization step of onnxruntime once converted. What onnxruntime refuses
to run (a C that does not broadcast to the output, an A or output scale or zero point of more than
one value) is refused naming the node and the input; so is a QLinearAveragePool that counts the
padding where a window reaches past its input, ceil_mode's last one included (onnxruntime divides it
by the whole window, the pool layer by its cells inside the input). The float AveragePool of the
same form converts to onnxruntime's numbers."""
import re
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import helper
from onnxruntime.capi.onnxruntime_pybind11_state import Fail, InvalidArgument

import convert
from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model
from test_onnx_rank_numbers import node, quantized

M, K, N = 3, 5, 7
OUTPUT_STEP = 0.04  # the scale s2 of quantized()'s DequantizeLinear
RNG = np.random.default_rng(23)
A_VALUES = RNG.integers(0, 256, (M, K)).astype(np.uint8)
B_VALUES = RNG.integers(-127, 128, (K, N)).astype(np.int8)
C_VALUES = RNG.integers(-400, 400, N).astype(np.int32)
COLUMN_SCALES = np.linspace(0.01, 0.03, N).astype(np.float32)


# ---------------------------------------------------------------- QLinearMatMul of a constant A

def constant_a_matmul(a_shape, x_shape):
    """A constant A of `a_shape` times the quantized input as B."""
    core = [node("QLinearMatMul", ["a", "a_scale", "a_zero", "q", "s", "z", "s2", "z2"], "r")]
    constants = [("a", A_VALUES.reshape(a_shape)), ("a_scale", np.float32(0.02)), ("a_zero", np.uint8(120))]
    return quantized(core, x_shape, constants)


@pytest.mark.parametrize("a_shape", [[M, K], [1, M, K], [1, 1, M, K]])
@pytest.mark.parametrize("x_shape", [[K, N], [1, 1, K, N]])
def test_constant_a_is_written_with_its_own_scale_and_zero_point(a_shape, x_shape, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(constant_a_matmul(a_shape, x_shape), tmp_path, capsys,
                                            atol=OUTPUT_STEP + 1e-6)


# ---------------------------------------------------------------- QGemm's bias and parameters

def qgemm(c=None, b_scale=np.float32(0.02), a_zero=np.uint8(128), y_scale=np.float32(OUTPUT_STEP),
          quantized_result=True, **attributes):
    """x [M, K] quantized, times the constant B [K, N] (transposed with transB), plus C when given."""
    weights = B_VALUES.T.copy() if attributes.get("transB") else B_VALUES
    inputs = ["q", "s", "a_zero", "b", "b_scale", "b_zero", "c" if c is not None else ""]
    constants = [("a_zero", a_zero), ("b", weights), ("b_scale", b_scale),
                 ("b_zero", np.zeros(np.shape(b_scale), np.int8))] + ([("c", c)] if c is not None else [])
    if not quantized_result:
        nodes = [node("QuantizeLinear", ["x", "s", "z"], "q"),
                 helper.make_node("QGemm", inputs, ["y"], domain="com.microsoft", **attributes)]
        return model(nodes, [M, K], [("s", np.float32(0.05)), ("z", np.uint8(128))] + constants, microsoft=True)
    core = [helper.make_node("QGemm", inputs + ["y_scale", "z2"], ["r"], domain="com.microsoft", **attributes)]
    return quantized(core, [M, K], constants + [("y_scale", y_scale)])


BIASES = {"[N]": C_VALUES, "[1, N]": C_VALUES[None], "[1]": C_VALUES[:1], "[1, 1]": C_VALUES[None, :1],
          "scalar": C_VALUES[0], "none": None,
          # one row of C for each row of A
          "[M, N]": RNG.integers(-400, 400, (M, N)).astype(np.int32), "[M, 1]": C_VALUES[:M, None]}
SCALES = {"one B scale": np.float32(0.02), "B scales per column": COLUMN_SCALES}


@pytest.mark.parametrize("trans_b", [0, 1], ids=["B", "B transposed"])
@pytest.mark.parametrize("scales", SCALES)
@pytest.mark.parametrize("bias", BIASES)
def test_qgemm_adds_every_bias_onnxruntime_broadcasts(bias, scales, trans_b, tmp_path, capsys):
    onnx_model = qgemm(BIASES[bias], SCALES[scales], transB=trans_b)
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=OUTPUT_STEP + 1e-6)


@pytest.mark.parametrize("scales", SCALES)
def test_qgemm_without_an_output_scale_gives_floats(scales, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(qgemm(C_VALUES, SCALES[scales], quantized_result=False), tmp_path, capsys,
                                            atol=1e-4)


def saved(onnx_model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    return path


QGEMM_REFUSALS = [
    pytest.param(qgemm(RNG.integers(-400, 400, N + 1).astype(np.int32)),
                 "the bias c of shape [8] does not broadcast to the output's shape [3, 7]", id="C of N+1"),
    pytest.param(qgemm(RNG.integers(-400, 400, K).astype(np.int32), COLUMN_SCALES),
                 "the bias c of shape [5] does not broadcast to the output's shape [3, 7]", id="C of K"),
    pytest.param(qgemm(C_VALUES.reshape(1, 1, N)),
                 "the bias c of shape [1, 1, 7] does not broadcast to the output's shape [3, 7]", id="C of 3 dims"),
    pytest.param(qgemm(C_VALUES, a_zero=np.array([128, 128], np.uint8)),
                 "input a_zero (A's zero point) holds 2 values, where QGemm takes one", id="A's zero point of 2"),
    pytest.param(qgemm(C_VALUES, y_scale=np.full(N, OUTPUT_STEP, np.float32)),
                 "input y_scale (the output's scale) holds 7 values, where QGemm takes one", id="output scale of N"),
]


@pytest.mark.parametrize("onnx_model, reason", QGEMM_REFUSALS)
def test_qgemm_onnxruntime_refuses_is_refused_naming_the_node_and_the_input(onnx_model, reason, tmp_path):
    path = saved(onnx_model, tmp_path)
    x = np.zeros([M, K], np.float32)
    with pytest.raises((Fail, InvalidArgument)):
        onnxruntime.InferenceSession(str(path)).run(None, {"x": x})
    with pytest.raises(ValueError, match="^Node r: %s$" % re.escape(reason)):
        convert.import_model(str(path))


# ---------------------------------------------------------------- average pools in ceil mode

def quantized_average(**attributes):
    core = [helper.make_node("QLinearAveragePool", ["q", "s", "z", "s2", "z2"], ["r"], domain="com.microsoft",
                             **attributes)]
    return quantized(core, [1, 3, 6, 7])


CEIL = dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1)


@pytest.mark.parametrize("onnx_model", [
    pytest.param(quantized_average(**CEIL), id="quantized, padding not counted"),
    # ceil mode adds no window along the height of 6: every window lies inside the input
    pytest.param(quantized(
        [helper.make_node("QLinearAveragePool", ["q", "s", "z", "s2", "z2"], ["r"], domain="com.microsoft",
                          count_include_pad=1, **CEIL)], [1, 3, 6, 8]), id="quantized, no window past the input"),
    pytest.param(model([node("AveragePool", ["x"], count_include_pad=1, **CEIL)], [1, 3, 6, 7]),
                 id="float, padding counted"),
])
def test_average_in_ceil_mode_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=OUTPUT_STEP + 1e-6)


@pytest.mark.parametrize("attributes, note", [
    (dict(count_include_pad=1, **CEIL), " (the cells ceil_mode adds past the input count as padding)"),
    (dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1], count_include_pad=1), ""),
], ids=["ceil mode, last window past the input", "padded"])
def test_quantized_average_counting_the_padding_is_refused_naming_the_node(attributes, note, tmp_path):
    path = saved(quantized_average(**attributes), tmp_path)
    reason = "a quantized average that counts the padding is not supported" + note
    with pytest.raises(ValueError, match="^Node r: %s$" % re.escape(reason)):
        convert.import_model(str(path))


def test_a_scaled_qgemm_is_refused_as_the_docs_say(tmp_path):
    path = saved(qgemm(C_VALUES, alpha=0.5), tmp_path)
    with pytest.raises(ValueError) as refused:
        convert.import_model(str(path))
    reason = str(refused.value).splitlines()[0]
    assert reason == "Support not implemented for scaled QGemm calls"
    page = " ".join((Path(__file__).resolve().parents[2] / "docs" / "onnx.md").read_text().split())
    assert 'QGemm with alpha other than 1 ("%s")' % reason in page
