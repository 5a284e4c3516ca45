"""Quantize and dequantize, hard swish and the QLinear family on small graphs."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from layer_models import import_graph
from onnx_models import const, model, value_info


def graph_of(nodes, inputs, initializers=(), outputs=("y",), elem_type=TensorProto.FLOAT):
    onnx_model = model(nodes, [value_info(name, shape, elem_type) for name, shape in inputs.items()],
                       [helper.make_empty_tensor_value_info(name) for name in outputs], list(initializers))
    return import_graph(onnx_model.SerializeToString())


def node(op_type, inputs, outputs=("y",), **attributes):
    return helper.make_node(op_type, list(inputs), list(outputs), **attributes)


def scale(name, value):
    return const(name, np.array(value, np.float32))


def zero(name, value=0, dtype=np.uint8):
    return const(name, np.array(value, dtype))


# scale and zero point pairs for inputs named <x>_s / <x>_z
def pairs(*names):
    return [item for i, name in enumerate(names) for item in (scale(f"{name}_s", 0.5 + i), zero(f"{name}_z", i))]


@pytest.mark.parametrize("op_type, inputs, output_dtype, op, zero_point, datatype, axis", [
    ("QuantizeLinear", ["x", "x_s"], None, "quant", np.zeros(1, np.uint8), np.dtype("uint8"), 1),
    ("DequantizeLinear", ["x", "x_s"], None, "dequant", np.zeros(1, np.int32), np.dtype("float32"), 1),
    ("QuantizeLinear", ["x", "x_s", "i8"], None, "quant", np.array(3, np.int8), np.dtype("int8"), 3),
    # output_dtype names the integers; without a zero point they take 0 of that type
    ("QuantizeLinear", ["x", "x_s"], TensorProto.INT16, "quant", np.zeros(1, np.int16), np.dtype("int16"), 1),
    ("QuantizeLinear", ["x", "x_s", "i8"], TensorProto.INT8, "quant", np.array(3, np.int8), np.dtype("int8"), 1),
])
def test_quantize_and_dequantize_records(op_type, inputs, output_dtype, op, zero_point, datatype, axis):
    attributes = ({} if axis == 1 else dict(axis=-1)) | ({} if output_dtype is None else dict(output_dtype=output_dtype))
    graph, _ = graph_of([node(op_type, inputs, **attributes)], {"x": [1, 16, 32, 32]},
                        [scale("x_s", 0.25), const("i8", np.array(3, np.int8))])
    record = graph.nodes["y"]
    assert (record["op"], record["quant_axis"], record["datatype"]) == (op, axis, datatype)
    assert record["zero_point"].dtype == zero_point.dtype and record["zero_point"].tolist() == np.ravel(zero_point).tolist()
    assert record["quant_scale"].tolist() == [0.25] and list(graph.predecessors("y")) == ["x"]


@pytest.mark.parametrize("missing, message", [("x_s", "Cannot retrieve scale computed for node y: it is not a constant"),
                                              ("zp", "Cannot retrieve zero point computed for node y: it is not a "
                                                     "constant")])
def test_quantize_needs_constant_parameters(missing, message):
    given = {"x_s": "x_s", "zp": "zp"}
    given[missing] = "computed"
    with pytest.raises(ValueError, match=f"^{message}$"):
        graph_of([node("Relu", ["c"], ["computed"]), node("QuantizeLinear", ["x", given["x_s"], given["zp"]])],
                 {"x": [1, 4], "c": [1]}, [scale("x_s", 0.5), zero("zp")])


def test_hard_swish_is_spelled_out_for_float32():
    graph, _ = graph_of([node("TFL_HARD_SWISH", ["x"], ["n"])], {"x": [1, 112, 112, 16]}, outputs=["n"])
    added = list(graph.nodes)[1:]
    assert added == ["n_zq_3", "n_zq_plus_3", "n_zq_relu6", "n_zq_6", "n_zq_div6", "n"]
    assert [graph.nodes[name]["op"] for name in added] == ["constant", "add", "relu6", "constant", "div", "mul"]
    assert [graph.nodes[name]["np_tensor"].tolist() for name in ("n_zq_3", "n_zq_6")] == [[3.0], [6.0]]
    assert list(graph.predecessors("n")) == ["x", "n_zq_div6"]
    x = np.linspace(-5, 5, 11, dtype=np.float32)
    assert np.allclose(x * np.clip(x + 3, 0, 6) / 6, x * np.minimum(np.maximum(x + 3.0, 0), 6) / 6.0)


def test_hard_swish_of_integers_is_one_swish():
    graph, _ = graph_of([node("TFL_HARD_SWISH", ["x"])], {"x": [1, 8]}, elem_type=TensorProto.INT8)
    record = graph.nodes["y"]
    assert (record["op"], record["hard"], record["beta"], list(graph.nodes)) == ("swish", 1, 1, ["x", "y"])


def qconv(inputs, output="y", **attributes):
    return node("QLinearConv", inputs, [output], **attributes)


CONV_INPUTS = ["x", "x_s", "x_z", "w", "w_s", "w_z", "y_s", "y_z"]


def conv_initializers(weight_scale):
    return [scale("x_s", 0.5), zero("x_z", 128), const("w", np.ones((2, 3, 3, 3), np.uint8)),
            scale("w_s", weight_scale), zero("w_z"), scale("y_s", 0.25), zero("y_z", 7),
            const("b", np.arange(2, dtype=np.int32)), const("b_1", np.zeros(2, np.int32))]


def test_qlinear_conv_annotates_its_operands_and_a_bias_of_its_own():
    convs = [qconv(CONV_INPUTS + ["b"], "c1", strides=[2, 2], pads=[1, 1, 1, 1]), qconv(CONV_INPUTS + ["b"], "c2")]
    graph, _ = graph_of(convs, {"x": [1, 3, 8, 8]}, conv_initializers([0.5, 0.25]), outputs=["c1", "c2"])
    c1, c2 = graph.nodes["c1"], graph.nodes["c2"]
    assert (c1["output_shape"], c1["quant_scale"].tolist(), c1["zero_point"].tolist()) == ([1, 2, 4, 4], [0.25], [7])
    assert graph.nodes["x"]["quant_scale"].tolist() == [0.5] and graph.nodes["w"]["zero_point"].tolist() == [0]
    # b feeds c1 already and b_1 is taken: c2 reads a copy named b_2
    assert (c1["bias"], c2["bias"]) == ("b", "b_2")
    np.testing.assert_array_equal(graph.nodes["b_2"]["np_tensor"], [0, 1])
    bias = graph.nodes["b_2"]
    assert bias["quant_scale"].tolist() == [0.25, 0.125] and bias["zero_point"].dtype == np.int32
    assert list(graph.predecessors("c2")) == ["x", "w", "b_2"]


def test_qgemm_keeps_its_output_quantization_and_bias():
    inputs = ["a", "a_s", "a_z", "w", "w_s", "w_z", "c", "y_s", "y_z"]
    initializers = [scale("a_s", 0.5), zero("a_z"), const("w", np.ones((10, 16), np.uint8)), scale("w_s", 0.25),
                    zero("w_z"), const("c", np.zeros(10, np.int32)), scale("y_s", 0.125), zero("y_z", 3)]
    graph, _ = graph_of([node("QGemm", inputs, domain="com.microsoft", transB=1)], {"a": [1, 16]}, initializers)
    record = graph.nodes["y"]
    assert (record["op"], record["bias"], record["output_shape"]) == ("linear", "c", [1, 10])
    assert (record["quant_scale"].tolist(), record["zero_point"].tolist()) == ([0.125], [3])
    # the bias is stored at the input scale times the weight scale
    assert graph.nodes["c"]["quant_scale"].tolist() == [0.125]
    with pytest.raises(ValueError, match=r"^Support not implemented for scaled QGemm calls\nat QGemm node y$"):
        graph_of([node("QGemm", inputs, domain="com.microsoft", alpha=0.5)], {"a": [1, 16]}, initializers)


MATMUL_INPUTS = ["a", "a_s", "a_z", "b", "b_s", "b_z", "y_s", "y_z"]


def matmul_initializers():
    return [scale("a_s", 0.5), zero("a_z"), const("b", np.ones((16, 8), np.uint8)), scale("b_s", 1.5), zero("b_z"),
            scale("y_s", 2.5), zero("y_z", 2)]


@pytest.mark.parametrize("a, reshaped, product, out", [
    ([1, 197, 16], [197, 16], [197, 8], [1, 197, 8]), ([2, 197, 16], None, [2, 197, 8], [2, 197, 8]),
    ([1, 16], None, [1, 8], [1, 8]),
])
def test_qlinear_matmul_multiplies_without_leading_ones(a, reshaped, product, out):
    graph, _ = graph_of([node("QLinearMatMul", MATMUL_INPUTS)], {"a": a}, matmul_initializers())
    operand = "a_zq_matmul_reshape" if reshaped else "a"
    assert graph.nodes[operand]["output_shape"] == (reshaped or a)
    assert graph.nodes[operand]["quant_scale"].tolist() == [0.5]
    assert graph.nodes["y_zq_batch_matmul"]["output_shape"] == product and graph.nodes["y"]["output_shape"] == out
    assert graph.nodes["y"]["op"] == "reshape" and graph.nodes["y"]["quant_scale"].tolist() == [2.5]
    assert list(graph.predecessors("y_zq_batch_matmul")) == [operand, "b"]


BINARY_INPUTS = ["a", "a_s", "a_z", "b", "b_s", "b_z", "y_s", "y_z"]


@pytest.mark.parametrize("op_type, a, b, constant, out, layout", [
    ("QLinearAdd", [1, 3, 8, 8], [1, 3, 1, 1], "b", [1, 3, 8, 8], "a"),
    ("QLinearAdd", [1, 3, 1, 1], [1, 3, 8, 8], "a", [1, 3, 8, 8], "b"),
    # the product takes the layout of the operand whose shape it is, as the sum does
    ("QLinearMul", [1, 3, 8, 8], [1, 3, 1, 1], "a", [1, 3, 8, 8], "a"),
    ("QLinearAdd", [2], [1, 2, 2, 2], "a", [1, 2, 2, 2], "b"),
])
def test_qlinear_add_and_mul(op_type, a, b, constant, out, layout):
    shapes = {"a": a, "b": b}
    given = [const(constant, np.ones(shapes.pop(constant), np.uint8)), scale("a_s", 0.5), zero("a_z"),
             scale("b_s", 1.5), zero("b_z", 1), scale("y_s", 2.5), zero("y_z", 2)]
    graph, _ = graph_of([node(op_type, BINARY_INPUTS, domain="com.microsoft")], shapes, given)
    record = graph.nodes["y"]
    assert record["output_shape"] == out and record["format"] == graph.nodes[layout]["format"]
    assert record["datatype"] == graph.nodes["b" if constant == "a" else "a"]["datatype"]
    assert (graph.nodes["a"]["quant_scale"].tolist(), graph.nodes["b"]["quant_scale"].tolist()) == ([0.5], [1.5])
    assert (record["quant_scale"].tolist(), record["zero_point"].tolist(), record["quant_axis"]) == ([2.5], [2], 0)
    assert list(graph.predecessors("y")) == ["a", "b"]


# A convolution's channels-first result and its turn channels-last, of one cube shape: the sum and
# the product take the same layout whichever operand comes first.
@pytest.mark.parametrize("op_type", ["QLinearAdd", "QLinearMul"])
@pytest.mark.parametrize("first, second", [("c", "t"), ("t", "c")], ids=["convolution first", "turn first"])
def test_qlinear_add_and_mul_take_one_layout_in_either_operand_order(op_type, first, second):
    given = [scale("s", 0.5), zero("z"), const("w", np.ones((4, 4, 1, 1), np.uint8))]
    nodes = [node("QLinearConv", ["a", "s", "z", "w", "s", "z", "s", "z"], ["c"]),
             node("Transpose", ["c"], ["t"], perm=[0, 2, 3, 1]),
             node(op_type, [first, "s", "z", second, "s", "z", "s", "z"], domain="com.microsoft")]
    graph, _ = graph_of(nodes, {"a": [1, 4, 4, 4]}, given, elem_type=TensorProto.UINT8)
    assert (graph.nodes["c"]["format"], graph.nodes["t"]["format"]) == ("nchw", "nhwc")
    assert graph.nodes["y"]["format"] == "nchw"


def test_qlinear_concat_folds_known_tensors_and_fills_only_missing_scales():
    inputs = ["y_s", "y_z", "p", "p_s", "p_z", "q", "q_s", "q_z"]
    given = [scale("y_s", 0.5), zero("y_z", 1), const("p", np.zeros((1, 2, 4), np.uint8)), scale("p_s", 0.25),
             zero("p_z", 2), const("q", np.ones((1, 3, 4), np.uint8)), scale("q_s", 0.125), zero("q_z", 3)]
    nodes = [node("QuantizeLinear", ["p", "p_s", "p_z"], ["pq"]), node("QLinearConcat", inputs, axis=-2, domain="com.microsoft")]
    nodes[1].input[2] = "pq"
    graph, _ = graph_of(nodes, {}, given)
    record = graph.nodes["y"]
    assert (record["values"], record["axis"], record["output_shape"]) == (["pq", "q"], 1, [1, 5, 4])
    assert graph.nodes["q"]["quant_scale"].tolist() == [0.125] and graph.nodes["pq"]["quant_axis"] == 1
    assert "np_tensor" not in record
    folded, _ = graph_of([node("QLinearConcat", ["y_s", "y_z", "p", "p_s", "p_z", "q", "q_s", "q_z"], axis=1,
                               domain="com.microsoft")], {}, given)
    np.testing.assert_array_equal(folded.nodes["y"]["np_tensor"], [[[0] * 4] * 2 + [[1] * 4] * 3])


@pytest.mark.parametrize("op_type, inputs, attributes, size, out", [
    ("QLinearAveragePool", [1, 8, 7, 7], dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]), [3, 3], [1, 8, 4, 4]),
    ("QLinearGlobalAveragePool", [1, 16, 7, 7], {}, [7, 7], [1, 16, 1, 1]),
    ("QLinearGlobalAveragePool", [1, 7, 7, 16], dict(channels_last=1), [7, 7], [1, 1, 1, 16]),
])
def test_quantized_pooling(op_type, inputs, attributes, size, out):
    graph, _ = graph_of([node(op_type, ["x", "x_s", "x_z", "y_s", "y_z"], domain="com.microsoft", **attributes)],
                        {"x": inputs}, [scale("x_s", 0.5), zero("x_z"), scale("y_s", 0.25), zero("y_z", 4)])
    record = graph.nodes["y"]
    assert (record["op"], record["size"], record["output_shape"]) == ("avg_pool", size, out)
    assert (record["quant_scale"].tolist(), graph.nodes["x"]["quant_scale"].tolist()) == ([0.25], [0.5])


@pytest.mark.parametrize("op_type, x_shape, extra", [
    ("QLinearLeakyRelu", [1, 16, 4, 4], dict(alpha=0.2)),
    ("QLinearSigmoid", [1, 16, 4, 4], {}),
])
def test_quantized_activations(op_type, x_shape, extra):
    graph, _ = graph_of([node(op_type, ["x", "x_s", "x_z", "y_s", "y_z"], domain="com.microsoft", **extra)],
                        {"x": x_shape}, [scale("x_s", 0.5), zero("x_z"), scale("y_s", 0.25), zero("y_z", 4)])
    record = graph.nodes["y"]
    assert record["output_shape"] == x_shape and record["quant_scale"].tolist() == [0.25]
    assert graph.nodes["x"]["quant_scale"].tolist() == [0.5]
    if extra:
        assert record["alpha"] == pytest.approx(0.2)


@pytest.mark.parametrize("op_type, inputs, message", [
    ("Conv", ["x"], "Node y: Conv needs 2 inputs; input 1 is missing"),
    ("QLinearConv", ["x", "x_s", "x_z", "w", "", "w_z", "y_s", "y_z"], "Node y: QLinearConv needs 8 inputs; input 4"),
    ("BatchNormalization", ["x", "s", "o", "m"], "Node y: BatchNormalization needs 5 inputs"),
    ("QLinearAdd", ["x", "x_s", "x_z"], "Node y: QLinearAdd needs 8 inputs"),
    ("GRU", ["x", "w"], "Node y: GRU needs 3 inputs"),
])
def test_missing_required_inputs_name_the_node(op_type, inputs, message):
    with pytest.raises(ValueError, match=message):
        graph_of([node(op_type, inputs)], {"x": [1, 3, 4, 4]})


@pytest.mark.parametrize("attributes, message", [
    (dict(strides=[1, 1, 1]), "Node y: attribute strides has 3 entries"),
    (dict(strides=[0, 1]), "Node y: attribute strides needs entries of at least 1"),
    (dict(strides=1.5), "strides of node y is not a list of integers"),
])
def test_bad_attributes_name_the_node(attributes, message):
    with pytest.raises(ValueError, match=message):
        graph_of([node("Conv", ["x", "w"], **attributes)], {"x": [1, 3, 4, 4]},
                 [const("w", np.ones((2, 3, 3, 3), np.float32))])
