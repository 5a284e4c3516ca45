"""Constant weights of QLinearConv, QLinearMatMul and com.microsoft QGemm read with a scale below
float32's normal numbers, one for all or one per output channel. Where what those weights weigh
(weights, input and bias at their largest) cannot reach half a step of the output, the exact result
is the one of a scale of 0, and the file is the one the model's twin of scale 0 gives, its numbers
the exact reference's (onnx.reference; exact NumPy integer arithmetic for QGemm). Where it can
reach further, the node is refused naming the scale and the weights; no file holds such a scale."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnx.reference import ReferenceEvaluator
from onnx.reference.op_run import OpRun

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import run_command
from test_onnx_qoperator_moves import ONE_STEP

TINY = np.finfo(np.float32).tiny


class QGemm(OpRun):
    """com.microsoft QGemm in exact integer arithmetic: (A - za)(B - zb) + C, times sa * sb, then
    quantized by the output's pair where it has one (round half to even)."""
    op_domain = "com.microsoft"

    def _run(self, a, a_scale, a_zero, b, b_scale, b_zero, c=None, y_scale=None, y_zero=None, alpha=None,
             transA=None, transB=None):
        b = b.T if transB else b
        total = (a.astype(np.int64) - a_zero) @ (b.astype(np.int64) - b_zero) + (0 if c is None else c)
        if y_scale is None:
            return ((total * (a_scale * b_scale)).astype(np.float32),)
        limits = np.iinfo(y_zero.dtype)
        return (np.clip(np.rint(total * (a_scale * b_scale / y_scale)) + y_zero, limits.min, limits.max)
                .astype(y_zero.dtype),)


def model(product, shape, constants, quantized_output=True):
    """x of `shape` quantized by (0.05, 128) -> `product` -> dequantized by the output's pair -> y
    (or `product`'s own float output as y)."""
    output = "r" if quantized_output else "y"
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_scale", "x_zero"], ["q"]), product(output)]
    if quantized_output:
        nodes.append(helper.make_node("DequantizeLinear", ["r", "y_scale", "y_zero"], ["y"]))
    constants = {"x_scale": np.float32(0.05), "x_zero": np.uint8(128), **constants}
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in constants.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19),
                                                   helper.make_opsetid("com.microsoft", 1)])


def qlinear_conv(w_scale, x_scale=0.05, y_scale=0.05):
    """QLinearConv of x [1, 2, 5, 5] by int8 weights [3, 2, 3, 3] of zero point 0 with an int32 bias."""
    rng = np.random.default_rng(37)
    w_scale = np.float32(w_scale)
    constants = {"w": rng.integers(-128, 128, [3, 2, 3, 3]).astype(np.int8), "w_scale": w_scale,
                 "w_zero": np.zeros(w_scale.shape, np.int8), "b": rng.integers(-3000, 3000, [3]).astype(np.int32),
                 "c_scale": np.float32(x_scale), "y_scale": np.float32(y_scale), "y_zero": np.uint8(128)}
    conv = lambda out: helper.make_node(  # noqa: E731
        "QLinearConv", ["q", "c_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero", "b"], [out])
    return model(conv, [1, 2, 5, 5], constants)


def qlinear_matmul(w_scale):
    """QLinearMatMul of x [3, 4] by uint8 weights [4, 5] of zero point 100 (one per column with the scales)."""
    w_scale = np.float32(w_scale)
    constants = {"w": np.random.default_rng(41).integers(0, 256, [4, 5]).astype(np.uint8), "w_scale": w_scale,
                 "w_zero": np.full(w_scale.shape, 100, np.uint8), "y_scale": np.float32(0.1),
                 "y_zero": np.uint8(120)}
    matmul = lambda out: helper.make_node(  # noqa: E731
        "QLinearMatMul", ["q", "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero"], [out])
    return model(matmul, [3, 4], constants)


def qgemm(w_scale, quantized_output=True):
    """QGemm of x [2, 4] by int8 weights [5, 4] (transB) with an int32 bias, its output quantized by
    (0.1, 120) or float."""
    rng = np.random.default_rng(43)
    w_scale = np.float32(w_scale)
    constants = {"w": rng.integers(-128, 128, [5, 4]).astype(np.int8), "w_scale": w_scale,
                 "w_zero": np.zeros(w_scale.shape, np.int8), "b": rng.integers(-3000, 3000, [5]).astype(np.int32)}
    output_pair = ["y_scale", "y_zero"] if quantized_output else []
    if quantized_output:
        constants.update(y_scale=np.float32(0.1), y_zero=np.uint8(120))
    gemm = lambda out: helper.make_node(  # noqa: E731
        "QGemm", ["q", "x_scale", "x_zero", "w", "w_scale", "w_zero", "b", *output_pair], [out],
        domain="com.microsoft", transB=1)
    return model(gemm, [2, 4], constants, quantized_output)


def exact(onnx_model, x):
    return ReferenceEvaluator(onnx_model, new_ops=[QGemm]).run(None, {"x": x})[0]


def saved(onnx_model, folder):
    folder.mkdir()
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path))
    return path


def with_zero_for_below_normal(onnx_model):
    """The model with the entries of w_scale below float32's normal numbers 0."""
    twin = onnx.load_from_string(onnx_model.SerializeToString())
    scale = next(tensor for tensor in twin.graph.initializer if tensor.name == "w_scale")
    value = numpy_helper.to_array(scale)
    scale.CopyFrom(numpy_helper.from_array(np.where(np.abs(value) < TINY, 0, value).astype(np.float32), "w_scale"))
    return twin


BELOW_NORMAL = [
    pytest.param(qlinear_conv, 1e-40, id="QLinearConv, one scale"),
    pytest.param(qlinear_conv, [0.01, -1e-39, 0.02], id="QLinearConv, one channel"),
    pytest.param(qlinear_matmul, 1e-40, id="QLinearMatMul, one scale"),
    pytest.param(qlinear_matmul, [0.01, 1e-40, 0.02, 1e-45, 0.03], id="QLinearMatMul, two columns"),
    pytest.param(qgemm, -1e-40, id="QGemm, one scale"),
    pytest.param(qgemm, [0.01, 0.02, 1e-40, 0.01, 0.03], id="QGemm, one column"),
    # what a scale of 1e-40 weighs there reaches float32's normal numbers
    pytest.param(lambda scale: qgemm(scale, quantized_output=False), [0.01, 1e-45, 0.02, 0.01, 0.03],
                 id="QGemm of float output, one column"),
]


def assert_gives_the_file_of_scale_0(onnx_model, x, expected, tmp_path):
    """The model converts to the file of its twin of scale 0, whose numbers are `expected` (within a
    step of a quantized output)."""
    path = saved(onnx_model, tmp_path / "below_normal")
    twin = saved(with_zero_for_below_normal(onnx_model), tmp_path / "zero")
    kfm_bytes, graph, inputs, outputs = converted(path)
    assert kfm_bytes == converted(twin)[0]
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    expected = as_written(graph, outputs[0], expected)
    if onnx_model.graph.node[-1].op_type == "DequantizeLinear":
        step = next(numpy_helper.to_array(t) for t in onnx_model.graph.initializer if t.name == "y_scale")
        assert np.abs(actual - expected).max() <= ONE_STEP * step
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("make, w_scale", BELOW_NORMAL)
def test_weights_read_with_scales_below_normal_give_the_file_of_scale_0(make, w_scale, tmp_path):
    onnx_model = make(w_scale)
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(5).uniform(-4, 4, shape).astype(np.float32)
    expected = exact(onnx_model, x)
    np.testing.assert_allclose(expected, exact(with_zero_for_below_normal(onnx_model), x), rtol=0, atol=TINY)
    assert_gives_the_file_of_scale_0(onnx_model, x, expected, tmp_path)


# an input step of 1 read into an output step as small as float32's normal numbers go
@pytest.mark.parametrize("w_scale", [1e-40, [0.01, 1e-40, 0.02]], ids=["one scale", "one channel"])
def test_weights_whose_scale_below_normal_reaches_the_output_are_refused(w_scale, tmp_path, capsys):
    onnx_model = qlinear_conv(w_scale, x_scale=1.0, y_scale=1.2e-38)
    x = np.random.default_rng(5).uniform(-4, 4, [1, 2, 5, 5]).astype(np.float32)
    assert not np.array_equal(exact(onnx_model, x), exact(with_zero_for_below_normal(onnx_model), x))
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == [
        "Cannot convert: Node r: the scale w_scale of its weights w holds a value below float32's normal numbers, "
        "which a file does not hold, and what those weights weigh reaches its output"]


# One entry read with a scale of 1e-40 that an input of integer 0 (128 from its zero point) takes
# 12800 from, its channel's bias included, among others whose scales are normal (per channel) or
# that read 0 (constant A): all the scale can move is that entry's own channel.
BELOW = np.float32(1e-40)
REACH = 12800
X_EXTREME = -10.0  # quantized by (0.05, 128) to 0


def conv_among_channels(y_scale):
    """QLinearConv of x [1, 2, 1, 3] by 1x1 int8 weights: channel 1 reads -100 from input channel 1."""
    w = np.random.default_rng(51).integers(-20, 21, [3, 2, 1, 1]).astype(np.int8)
    w[1] = [[[0]], [[-100]]]
    constants = {"w": w, "w_scale": np.float32([1e-36, BELOW, 3e-36]), "w_zero": np.zeros(3, np.int8),
                 "b": np.int32([500, 0, -700]), "c_scale": np.float32(0.05), "y_scale": y_scale,
                 "y_zero": np.uint8(128)}
    conv = lambda out: helper.make_node(  # noqa: E731
        "QLinearConv", ["q", "c_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero", "b"], [out])
    x = np.zeros([1, 2, 1, 3], np.float32)
    x[0, 1] = X_EXTREME
    return model(conv, x.shape, constants), x


def uint8_matmul_at_zero_point_128(y_scale):
    """QLinearMatMul of x [2, 4] by uint8 weights [4, 3] at zero point 128: column 1 reads 228 from row 1."""
    w = np.random.default_rng(53).integers(100, 157, [4, 3]).astype(np.uint8)
    w[:, 1] = [128, 228, 128, 128]
    constants = {"w": w, "w_scale": np.float32([2e-37, BELOW, 5e-37]), "w_zero": np.full(3, 128, np.uint8),
                 "y_scale": y_scale, "y_zero": np.uint8(120)}
    matmul = lambda out: helper.make_node(  # noqa: E731
        "QLinearMatMul", ["q", "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero"], [out])
    x = np.zeros([2, 4], np.float32)
    x[:, 1] = X_EXTREME
    return model(matmul, x.shape, constants), x


def qgemm_column_with_bias(y_scale):
    """QGemm of x [2, 4] by int8 weights [5, 4] (transB): column 2 reads -50 from input column 2 and
    adds a bias of 6400, less than other columns' biases."""
    w = np.random.default_rng(59).integers(-20, 21, [5, 4]).astype(np.int8)
    w[2] = [0, 0, -50, 0]
    constants = {"w": w, "w_scale": np.float32([1e-36, 2e-36, BELOW, 1e-36, 3e-36]), "w_zero": np.zeros(5, np.int8),
                 "b": np.int32([9000, -8000, REACH - 6400, 100, 7000]), "y_scale": y_scale, "y_zero": np.uint8(120)}
    gemm = lambda out: helper.make_node(  # noqa: E731
        "QGemm", ["q", "x_scale", "x_zero", "w", "w_scale", "w_zero", "b", "y_scale", "y_zero"], [out],
        domain="com.microsoft", transB=1)
    x = np.zeros([2, 4], np.float32)
    x[:, 2] = X_EXTREME
    return model(gemm, x.shape, constants), x


def matmul_of_constant_a(y_scale):
    """QLinearMatMul of a constant uint8 A [2, 4] of scale 1e-40 at zero point 128 by x [4, 3]: row 0
    reads 28 from row 2 of x."""
    constants = {"w": np.uint8([[128, 128, 28, 128], [131, 128, 128, 126]]), "w_scale": BELOW, "w_zero": np.uint8(128),
                 "y_scale": y_scale, "y_zero": np.uint8(120)}
    matmul = lambda out: helper.make_node(  # noqa: E731
        "QLinearMatMul", ["w", "w_scale", "w_zero", "q", "x_scale", "x_zero", "y_scale", "y_zero"], [out])
    x = np.zeros([4, 3], np.float32)
    x[2] = X_EXTREME
    return model(matmul, x.shape, constants), x


WEIGHTS_REACH = ("Cannot convert: Node r: the scale w_scale of its weights w holds a value below float32's normal "
                 "numbers, which a file does not hold, and what those weights weigh reaches its output")
CONSTANT_A_REACH = ("Cannot convert: Node r: the scale w_scale of its constant A w holds a value below float32's "
                    "normal numbers, which a file does not hold, and what that constant weighs reaches its output")
ONE_ENTRY = [
    pytest.param(conv_among_channels, WEIGHTS_REACH, id="QLinearConv, one channel among others"),
    pytest.param(uint8_matmul_at_zero_point_128, WEIGHTS_REACH, id="QLinearMatMul, uint8 at zero point 128"),
    pytest.param(qgemm_column_with_bias, WEIGHTS_REACH, id="QGemm, one column with its bias"),
    pytest.param(matmul_of_constant_a, CONSTANT_A_REACH, id="QLinearMatMul, constant A"),
]


def output_scale(share):
    """The output's scale at which REACH read with 1e-40 (times the input's 0.05, in float32) is
    `share` of half a step."""
    product = np.float32(np.float32(0.05) * BELOW)
    return np.float32(REACH * np.float64(product) / (0.5 * share))


@pytest.mark.parametrize("share", [0.98, 1.02])
@pytest.mark.parametrize("make, refusal", ONE_ENTRY)
def test_one_entry_below_normal_converts_exactly_while_it_cannot_move_an_output(make, refusal, share, tmp_path,
                                                                                 capsys):
    onnx_model, x = make(output_scale(share))
    expected = reference_session(onnx_model).run(None, {"x": x})[0]
    twins = reference_session(with_zero_for_below_normal(onnx_model)).run(None, {"x": x})[0]
    assert np.array_equal(expected, twins) == (share < 1)
    if share < 1:
        assert_gives_the_file_of_scale_0(onnx_model, x, expected, tmp_path)
        return
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys, input_format="none")
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == [refusal]
