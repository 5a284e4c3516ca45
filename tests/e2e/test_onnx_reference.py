"""The tests' reference for ONNX models (tests/onnx_reference.py) gives the same numbers on every CPU:
products of 8-bit integers are exact where pairs of them pass 16 bits (hand integer arithmetic
agrees), products that fit 16 bits give onnxruntime's numbers to the integer (its requantization and
its com.microsoft operators), and only models with such products leave onnxruntime."""
import numpy as np
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_reference import ExactSession, reference_session

MICROSOFT = "com.microsoft"
RNG_SEED = 41


def values(low, high, shape, dtype):
    return np.random.default_rng(RNG_SEED).integers(low, high + 1, shape).astype(dtype)


def model(nodes, x, constants, y_type=TensorProto.UINT8, opset=13):
    """x (an array whose type and shape the input takes) -> nodes -> y."""
    graph = helper.make_graph(
        nodes, "reference", [helper.make_tensor_value_info("x", helper.np_dtype_to_tensor_dtype(x.dtype), x.shape)],
        [helper.make_tensor_value_info("y", y_type, None)],
        [numpy_helper.from_array(np.asarray(value), name) for name, value in constants.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset), helper.make_opsetid(MICROSOFT, 1)])


def pair(prefix, scale, zero):
    return {prefix + "_scale": np.asarray(scale, np.float32), prefix + "_zero": zero}


def requantized(total, scale, zero):
    """Hand requantization: the float32 sum times the float32 scale, to the nearest even integer."""
    limits = np.iinfo(zero.dtype)
    return np.clip(np.rint(total.astype(np.float32) * np.float32(scale)) + int(zero), limits.min, limits.max)


def hand_conv(x, w, pads):
    """Python-integer convolution of NCHW x by OIHW w with zero padding, stride 1."""
    x = np.pad(x.astype(object), [(0, 0), (0, 0), (pads, pads), (pads, pads)])
    out_h, out_w = x.shape[2] - w.shape[2] + 1, x.shape[3] - w.shape[3] + 1
    total = np.zeros([x.shape[0], w.shape[0], out_h, out_w], object)
    for n, o, i, j in np.ndindex(*total.shape):
        total[n, o, i, j] = sum(int(a) * int(b) for a, b in zip(x[n, :, i:i + w.shape[2], j:j + w.shape[3]].ravel(),
                                                                w[o].ravel()))
    return total


def hand_matmul(a, b):
    return np.array([[sum(int(p) * int(q) for p, q in zip(row, column)) for column in b.T] for row in a], object)


# Near the ends of uint8 and int8: each pair of products passes 32767.
X_IMAGE = values(200, 255, [1, 2, 5, 5], np.uint8)
W_IMAGE = np.where(values(0, 1, [3, 2, 3, 3], np.int8) == 1, values(100, 127, [3, 2, 3, 3], np.int8),
                   values(-128, -100, [3, 2, 3, 3], np.int8)).astype(np.int8)
X_MATRIX = values(200, 255, [3, 8], np.uint8)
W_MATRIX = values(100, 127, [8, 4], np.int8)


def qlinear_conv():
    constants = {**pair("x", 0.02, np.uint8(0)), "w": W_IMAGE, **pair("w", 0.01, np.int8(0)),
                 **pair("y", 1.0, np.uint8(128))}
    node = helper.make_node("QLinearConv", ["x", "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero"],
                            ["y"], pads=[1, 1, 1, 1])
    expected = requantized(hand_conv(X_IMAGE, W_IMAGE, 1), np.float32(0.02) * np.float32(0.01) / np.float32(1.0),
                           np.uint8(128))
    return model([node], X_IMAGE, constants), X_IMAGE, expected


def conv_integer():
    node = helper.make_node("ConvInteger", ["x", "w"], ["y"], pads=[1, 1, 1, 1])
    return model([node], X_IMAGE, {"w": W_IMAGE}, TensorProto.INT32), X_IMAGE, hand_conv(X_IMAGE, W_IMAGE, 1)


def qlinear_matmul():
    constants = {**pair("a", 0.02, np.uint8(0)), "b": W_MATRIX, **pair("b", 0.01, np.int8(0)),
                 **pair("y", 0.25, np.uint8(0))}
    node = helper.make_node("QLinearMatMul", ["x", "a_scale", "a_zero", "b", "b_scale", "b_zero", "y_scale",
                                              "y_zero"], ["y"])
    expected = requantized(hand_matmul(X_MATRIX, W_MATRIX), np.float32(0.02) * np.float32(0.01) / np.float32(0.25),
                           np.uint8(0))
    return model([node], X_MATRIX, constants), X_MATRIX, expected


def matmul_integer():
    node = helper.make_node("MatMulInteger", ["x", "b"], ["y"])
    return model([node], X_MATRIX, {"b": W_MATRIX}, TensorProto.INT32), X_MATRIX, hand_matmul(X_MATRIX, W_MATRIX)


def qgemm(y_pair):
    """QGemm of x by the transposed weight, with an int32 bias; requantized by y_pair or float."""
    bias = np.array([-30000, 0, 30000, 5], np.int32)
    constants = {**pair("a", 0.02, np.uint8(0)), "b": W_MATRIX.T.copy(), **pair("b", 0.01, np.int8(0)), "c": bias,
                 **(pair("y", *y_pair) if y_pair else {})}
    inputs = ["x", "a_scale", "a_zero", "b", "b_scale", "b_zero", "c"] + (["y_scale", "y_zero"] if y_pair else [])
    node = helper.make_node("QGemm", inputs, ["y"], domain=MICROSOFT, transB=1, alpha=0.5)
    total = hand_matmul(X_MATRIX, W_MATRIX) + bias
    scale = np.float32(0.5) * np.float32(0.02) * np.float32(0.01)
    if y_pair:
        expected = requantized(total, scale / np.float32(y_pair[0]), y_pair[1])
    else:
        expected = total.astype(np.float32) * scale
    return model([node], X_MATRIX, constants, TensorProto.UINT8 if y_pair else TensorProto.FLOAT), X_MATRIX, expected


SATURATING = {
    "QLinearConv": qlinear_conv,
    "ConvInteger": conv_integer,
    "QLinearMatMul": qlinear_matmul,
    "MatMulInteger": matmul_integer,
    "QGemm to uint8": lambda: qgemm((0.15, np.uint8(0))),
    "QGemm to float": lambda: qgemm(None),
}


@pytest.mark.parametrize("case", SATURATING.values(), ids=SATURATING)
def test_products_past_16_bits_are_exact(case):
    onnx_model, x, expected = case()
    session = reference_session(onnx_model)
    assert isinstance(session, ExactSession)
    (actual,) = session.run(None, {"x": x})
    np.testing.assert_array_equal(actual, expected.astype(actual.dtype))
    assert np.ptp(actual) > 0  # the case spreads over the output's range


# Small integers: no pair of products passes 16 bits on any CPU, so onnxruntime's kernels are exact.
X_SMALL = values(0, 15, [1, 4, 6, 6], np.uint8)


def per_channel_conv(rank):
    """QLinearConv of `rank` spatial dimensions, one scale and one zero point per output channel."""
    x = X_SMALL.reshape([1, 4, 36]) if rank == 1 else X_SMALL
    w = values(-8, 7, [3, 4] + [3] * rank, np.int8)
    constants = {**pair("x", 0.05, np.uint8(3)), "w": w, "w_scale": np.float32([0.01, 0.013, 0.007]),
                 "w_zero": np.int8([0, 0, 0]), **pair("y", 0.02, np.uint8(120)), "b": np.int32([100, -50, 7])}
    node = helper.make_node("QLinearConv", ["x", "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero",
                                            "b"], ["y"], pads=[1] * (2 * rank), strides=[2] * rank)
    return model([node], x, constants), x


def per_column_matmul(weight_type):
    x = X_SMALL.reshape([6, 24])
    low, high, zero = (0, 15, [8, 7, 9, 8, 8]) if weight_type == np.uint8 else (-8, 7, [0] * 5)
    constants = {**pair("a", 0.05, np.uint8(4)), "b": values(low, high, [24, 5], weight_type),
                 "b_scale": np.float32([0.01, 0.02, 0.013, 0.03, 0.017]), "b_zero": np.array(zero, weight_type),
                 **pair("y", 0.07, np.uint8(128))}
    node = helper.make_node("QLinearMatMul", ["x", "a_scale", "a_zero", "b", "b_scale", "b_zero", "y_scale",
                                              "y_zero"], ["y"])
    return model([node], x, constants), x


def small_qgemm(y_pair, **attributes):
    x = X_SMALL.reshape([6, 24])
    constants = {**pair("a", 0.05, np.uint8(4)), "b": values(-8, 7, [5, 24], np.int8), **pair("b", 0.03, np.int8(0)),
                 "c": np.int32([300, -200, 0, 50, 9]), **(pair("y", *y_pair) if y_pair else {})}
    inputs = ["x", "a_scale", "a_zero", "b", "b_scale", "b_zero", "c"] + (["y_scale", "y_zero"] if y_pair else [])
    node = helper.make_node("QGemm", inputs, ["y"], domain=MICROSOFT, transB=1, **attributes)
    return model([node], x, constants, TensorProto.UINT8 if y_pair else TensorProto.FLOAT), x


def conv_then_microsoft_operators():
    """A QLinearConv whose integers a QLinearAdd and a QLinearAveragePool read: these run on onnxruntime."""
    onnx_model, x = per_channel_conv(2)
    onnx_model.graph.node[0].output[0] = "c"
    onnx_model.graph.node.extend([
        helper.make_node("QLinearAdd", ["c", "y_scale", "y_zero", "c", "y_scale", "y_zero", "s_scale", "s_zero"], ["s"],
                         domain=MICROSOFT),
        helper.make_node("QLinearAveragePool", ["s", "s_scale", "s_zero", "y_scale", "y_zero"], ["y"],
                         domain=MICROSOFT, kernel_shape=[2, 2], count_include_pad=1, pads=[1, 1, 0, 0])])
    onnx_model.graph.initializer.extend(numpy_helper.from_array(value, name) for name, value in
                                        pair("s", 0.045, np.uint8(100)).items())
    return onnx_model, x


WITHIN_16_BITS = {
    "QLinearConv per channel": lambda: per_channel_conv(2),
    "QLinearConv 1-D per channel": lambda: per_channel_conv(1),
    "QLinearMatMul uint8 weight per column": lambda: per_column_matmul(np.uint8),
    "QLinearMatMul int8 weight per column": lambda: per_column_matmul(np.int8),
    "QGemm alpha 0.75 to uint8": lambda: small_qgemm((0.09, np.uint8(128)), alpha=0.75),
    "QGemm alpha 0.3 to float": lambda: small_qgemm(None, alpha=0.3),
    "QLinearConv read by QLinearAdd and QLinearAveragePool": conv_then_microsoft_operators,
}


@pytest.mark.parametrize("case", WITHIN_16_BITS.values(), ids=WITHIN_16_BITS)
def test_products_within_16_bits_give_onnxruntimes_integers(case):
    onnx_model, x = case()
    (expected,) = onnxruntime.InferenceSession(onnx_model.SerializeToString()).run(None, {"x": x})
    session = reference_session(onnx_model)
    assert isinstance(session, ExactSession)
    (actual,) = session.run(None, {"x": x})
    assert actual.dtype == expected.dtype
    np.testing.assert_array_equal(actual, expected)
    assert len(np.unique(actual)) > 3


def qdq(reader, dequantized=True):
    """x -> QuantizeLinear -> DequantizeLinear (or not) -> `reader` with a float constant."""
    x = np.random.default_rng(RNG_SEED).standard_normal([1, 4, 3, 3]).astype(np.float32)
    w = np.random.default_rng(RNG_SEED + 1).standard_normal([4, 4, 1, 1] if reader == "Conv" else [3, 3]).astype(np.float32)
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"])]
    nodes += [helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"])] if dequantized else []
    nodes += [helper.make_node(reader, ["d" if dequantized else "x", "w"], ["y"])]
    return model(nodes, x, {"s": np.float32(0.05), "z": np.uint8(128), "w": w}, TensorProto.FLOAT), x


ROUTES = {
    "DequantizeLinear read by a Conv": (lambda: qdq("Conv"), True),
    "DequantizeLinear read by a MatMul": (lambda: qdq("MatMul"), True),
    "DequantizeLinear read by an Add": (lambda: qdq("Add"), False),
    "float Conv beside a QuantizeLinear": (lambda: qdq("Conv", dequantized=False), False),
    "QLinearConv": (lambda: per_channel_conv(2), True),
}


@pytest.mark.parametrize("case, exact", ROUTES.values(), ids=ROUTES)
def test_only_models_with_integer_products_leave_onnxruntime(case, exact):
    onnx_model, x = case()
    session = reference_session(onnx_model)
    assert isinstance(session, ExactSession) == exact
    assert isinstance(session, onnxruntime.InferenceSession) != exact
    (expected,) = onnxruntime.InferenceSession(onnx_model.SerializeToString()).run(None, {"x": x})
    (actual,) = session.run(None, {"x": x})
    # the float path of a QDQ model differs from onnxruntime's fused integers only by float rounding
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)
