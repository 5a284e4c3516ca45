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


@pytest.mark.parametrize("make, w_scale", BELOW_NORMAL)
def test_weights_read_with_scales_below_normal_give_the_file_of_scale_0(make, w_scale, tmp_path):
    onnx_model = make(w_scale)
    path = saved(onnx_model, tmp_path / "below_normal")
    twin = saved(with_zero_for_below_normal(onnx_model), tmp_path / "zero")
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(5).uniform(-4, 4, shape).astype(np.float32)
    expected = exact(onnx_model, x)
    np.testing.assert_allclose(expected, exact(onnx.load(str(twin)), x), rtol=0, atol=TINY)
    kfm_bytes, graph, inputs, outputs = converted(path)
    assert kfm_bytes == converted(twin)[0]
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    expected = as_written(graph, outputs[0], expected)
    if onnx_model.graph.node[-1].op_type == "DequantizeLinear":
        step = next(numpy_helper.to_array(t) for t in onnx_model.graph.initializer if t.name == "y_scale")
        assert np.abs(actual - expected).max() <= ONE_STEP * step
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)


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
