"""The layer, recurrent and quantized handlers on small graphs made with onnx's helpers."""
import contextlib
import io

import numpy as np
import onnxruntime
import pytest
from onnx import TensorProto, helper

from layer_models import import_graph
from onnx_models import const, model, value_info
from zorvane_kfm.onnx_reader import ONNXImporter

F32 = np.dtype("float32")


def graph_of(nodes, inputs, initializers=(), outputs=("y",)):
    """Imports the nodes; inputs maps names to shapes (float32) or to (shape, element type)."""
    typed = {name: shape if isinstance(shape, tuple) else (shape, TensorProto.FLOAT) for name, shape in inputs.items()}
    onnx_model = model(nodes, [value_info(name, shape, elem_type) for name, (shape, elem_type) in typed.items()],
                       [helper.make_empty_tensor_value_info(name) for name in outputs], list(initializers))
    return import_graph(onnx_model.SerializeToString())


def node(op_type, inputs, outputs=("y",), **attributes):
    return helper.make_node(op_type, list(inputs), list(outputs), **attributes)


def weights(name, shape, dtype=np.float32):
    return const(name, np.ones(shape, dtype))


# ---------------------------------------------------------------- convolution

CONV_CASES = [
    # op, input, filter, attributes -> head, tail, output_shape
    ("Conv", [1, 3, 32, 32], [16, 3, 3, 3], {}, [0, 0], [0, 0], [1, 16, 30, 30]),
    ("Conv", [1, 3, 224, 224], [64, 3, 7, 7], dict(strides=[2, 2], pads=[3, 3, 3, 3]), [3, 3], [3, 3], [1, 64, 112, 112]),
    ("Conv", [1, 3, 4, 4], [8, 3, 3, 3], dict(strides=[2, 2], auto_pad="SAME_UPPER"), [0, 0], [1, 1], [1, 8, 2, 2]),
    ("Conv", [1, 3, 4, 4], [8, 3, 3, 3], dict(strides=[2, 2], auto_pad="SAME_LOWER"), [1, 1], [0, 0], [1, 8, 2, 2]),
    ("Conv", [1, 3, 5, 5], [8, 3, 1, 1], dict(strides=[2, 2], pads=[1, 1, 1, 1], auto_pad="SAME_UPPER"),
     [1, 1], [1, 1], [1, 8, 4, 4]),
    ("Conv", [1, 3, 10, 10], [4, 3, 3, 3], dict(dilations=[2]), [0, 0], [0, 0], [1, 4, 6, 8]),
    ("ConvTranspose", [1, 3, 32, 32], [3, 16, 3, 3], {}, [0, 0], [0, 0], [1, 16, 34, 34]),
    # output_padding is cropped from the end padding; SAME gives input times stride
    ("ConvTranspose", [1, 8, 5, 5], [8, 4, 3, 3], dict(strides=[2, 2], pads=[1, 1, 1, 1], output_padding=[1, 1]),
     [1, 1], [0, 0], [1, 4, 10, 10]),
    # past the end padding the output reaches past the full one: nothing is cropped at the end
    ("ConvTranspose", [1, 8, 5, 5], [8, 4, 2, 3], dict(strides=[3, 2], pads=[0, 1, 0, 1], output_padding=[2, 1]),
     [0, 1], [0, 0], [1, 4, 16, 10]),
    ("ConvTranspose", [1, 8, 5, 5], [8, 4, 3, 3], dict(strides=[2, 2], auto_pad="SAME_UPPER"), [0, 0], [1, 1],
     [1, 4, 10, 10]),
    # an output_shape's odd crop takes its extra unit at the start, unless SAME_UPPER puts it at the end
    ("ConvTranspose", [1, 8, 5, 5], [8, 4, 3, 3], dict(strides=[2, 2], output_shape=[10, 10]), [1, 1], [0, 0],
     [1, 4, 10, 10]),
    ("ConvTranspose", [1, 8, 5, 5], [8, 4, 3, 3], dict(strides=[2, 2], output_shape=[10, 10], auto_pad="SAME_UPPER"),
     [0, 0], [1, 1], [1, 4, 10, 10]),
]


@pytest.mark.parametrize("op_type, shape, kernel, attributes, head, tail, out", CONV_CASES)
def test_convolution_windows(op_type, shape, kernel, attributes, head, tail, out):
    graph, _ = graph_of([node(op_type, ["x", "w"], **attributes)], {"x": shape}, [weights("w", kernel)])
    record = graph.nodes["y"]
    assert (record["head"], record["tail"], record["output_shape"]) == (head, tail, out)
    assert record["format"] == "nchw" and "bias" not in record
    assert list(graph.predecessors("y")) == ["x", "w"]


def test_convolution_window_larger_than_its_input_is_refused():
    with pytest.raises(ValueError, match="^A VALID window of 5 in node y is larger than its input of 2$"):
        graph_of([node("Conv", ["x", "w"], strides=[2, 2])], {"x": [1, 1, 2, 2]}, [weights("w", [1, 1, 5, 5])])


# Filters, groups and inputs that do not fit together: onnxruntime loads each
# model and refuses to run it.
MISFITS = [
    # op, input, filter, group -> the refusal
    ("Conv", [1, 9, 8, 8], [4, 3, 3, 3], 3, "the filter's 4 output channels do not divide into group 3"),
    ("Conv", [1, 8, 8, 8], [3, 3, 3, 3], 3, "the input has 8 channels, but the filter takes 3 a group in 3 groups"),
    ("Conv", [1, 9, 8, 8], [3, 2, 3, 3], 3, "the input has 9 channels, but the filter takes 2 a group in 3 groups"),
    ("Conv", [1, 3, 8, 8], [4, 2, 3, 3], 1, "the input has 3 channels, but the filter takes 2"),
    ("Conv", [1, 4, 8, 8], [4, 2, 3, 3], 0, "attribute group needs entries of at least 1"),
    ("ConvTranspose", [1, 3, 8, 8], [4, 2, 3, 3], 1, "the input has 3 channels, but the filter takes 4"),
]


@pytest.mark.parametrize("op_type, shape, kernel, group, refusal", MISFITS)
def test_filters_that_do_not_fit_the_input_or_groups_are_refused(op_type, shape, kernel, group, refusal):
    nodes, initializers = [node(op_type, ["x", "w"], group=group)], [weights("w", kernel)]
    with pytest.raises(ValueError, match=f"^Node y: {refusal}$"):
        graph_of(nodes, {"x": shape}, initializers)
    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4
    session = onnxruntime.InferenceSession(
        model(nodes, [value_info("x", shape)], [value_info("y", None)], initializers).SerializeToString(), options)
    with pytest.raises(onnxruntime.capi.onnxruntime_pybind11_state.Fail if op_type == "Conv" else
                       onnxruntime.capi.onnxruntime_pybind11_state.InvalidArgument):
        session.run(None, {"x": np.zeros(shape, np.float32)})


def test_grouped_convolution_with_fitting_filters_imports():
    graph, _ = graph_of([node("Conv", ["x", "w"], group=3)], {"x": [1, 9, 8, 8]}, [weights("w", [6, 3, 3, 3])])
    assert (graph.nodes["y"]["groups"], graph.nodes["y"]["output_shape"]) == (3, [1, 6, 6, 6])


# The model file's transposed convolution has neither dilation nor groups.
TRANSPOSED_LIMITS = [
    # attributes -> the refusal, or None when the node imports
    (dict(dilations=[1, 1], group=1), None),
    (dict(dilations=[2, 2]), "dilated transposed convolution is not supported"),
    (dict(dilations=[1, 2]), "dilated transposed convolution is not supported"),
    (dict(group=2), "grouped transposed convolution is not supported"),
]


@pytest.mark.parametrize("attributes, refusal", TRANSPOSED_LIMITS)
def test_transposed_convolution_without_dilation_or_groups(attributes, refusal):
    def imported():
        return graph_of([node("ConvTranspose", ["x", "w"], **attributes)], {"x": [1, 8, 5, 5]},
                        [weights("w", [8, 4, 3, 3])])

    if refusal:
        with pytest.raises(ValueError, match=f"^Node y: {refusal}$"):
            imported()
        return
    graph, _ = imported()
    record = graph.nodes["y"]
    assert (record["op"], record["dilation"], record["groups"]) == ("transpose_conv", [1, 1], 1)
    assert record["output_shape"] == [1, 4, 7, 7]


def test_convolution_bias_and_the_dilation_of_one_entry():
    graph, _ = graph_of([node("Conv", ["x", "w", "b"], dilations=[2], group=1)], {"x": [1, 3, 10, 10]},
                        [weights("w", [4, 3, 3, 3]), weights("b", [4])])
    record = graph.nodes["y"]
    assert (record["dilation"], record["stride"], record["groups"], record["bias"]) == ([2, 1], [1, 1], 1, "b")
    assert list(graph.predecessors("y")) == ["x", "w", "b"]


# ---------------------------------------------------------------- pooling

POOL_CASES = [
    ("MaxPool", [1, 64, 112, 112], dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 1, 1, 1]), [1, 1], [1, 1], 56),
    ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], strides=[2, 2]), [0, 0], [0, 0], 3),
    # ceil_mode takes the last partial window from extra end padding
    ("AveragePool", [1, 8, 7, 7], dict(kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1), [0, 0], [1, 1], 4),
    # a window that would start in the end padding is dropped
    ("MaxPool", [1, 8, 5, 5], dict(kernel_shape=[2, 2], strides=[2, 2], pads=[1, 1, 1, 1], ceil_mode=1), [1, 1], [1, 1], 3),
    ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_UPPER"), [1, 1], [1, 1], 4),
    ("MaxPool", [1, 8, 6, 6], dict(kernel_shape=[3, 3], strides=[2, 2], auto_pad="SAME_LOWER"), [1, 1], [0, 0], 3),
    ("MaxPool", [1, 8, 7, 7], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], auto_pad="VALID"), [0, 0], [0, 0], 5),
]


@pytest.mark.parametrize("op_type, shape, attributes, head, tail, size", POOL_CASES)
def test_pooling_windows(op_type, shape, attributes, head, tail, size):
    graph, _ = graph_of([node(op_type, ["x"], **attributes)], {"x": shape})
    record = graph.nodes["y"]
    assert (record["head"], record["tail"], record["output_shape"]) == (head, tail, shape[:2] + [size, size])
    assert record["op"] == {"MaxPool": "max_pool", "AveragePool": "avg_pool"}[op_type]


def test_pooling_window_larger_than_its_input_is_refused():
    with pytest.raises(ValueError, match="^Node y: the window of 3 is larger than its padded input of 2$"):
        graph_of([node("MaxPool", ["x"], kernel_shape=[3, 3])], {"x": [1, 1, 2, 2]})


def test_global_pooling_covers_the_spatial_extent():
    graph, _ = graph_of([node("GlobalAveragePool", ["x"])], {"x": [1, 512, 7, 7]})
    assert (graph.nodes["y"]["size"], graph.nodes["y"]["output_shape"]) == ([7, 7], [1, 512, 1, 1])


# ---------------------------------------------------------------- matrix products

def test_gemm_with_transposed_b_is_linear_with_its_bias():
    graph, _ = graph_of([node("Gemm", ["a", "w", "c"], transB=1)], {"a": [1, 512]},
                        [weights("w", [1000, 512]), weights("c", [1000])])
    record = graph.nodes["y"]
    assert (record["op"], record["output_shape"], record["bias"]) == ("linear", [1, 1000], "c")
    assert record["transposeA"] is False and record["transposeB"] is True
    assert list(graph.predecessors("y")) == ["a", "w", "c"]


def test_gemm_without_bias_reads_zeros():
    graph, _ = graph_of([node("Gemm", ["a", "w"])], {"a": [2, 16]}, [weights("w", [16, 10])])
    record = graph.nodes["y"]
    assert (record["op"], record["output_shape"], record["bias"]) == ("dense", [2, 10], "y_zq_zero_bias")
    np.testing.assert_array_equal(graph.nodes["y_zq_zero_bias"]["np_tensor"], np.zeros(10, np.float32))


@pytest.mark.parametrize("a, b, out", [
    ([1, 8, 16], [16, 32], [1, 8, 32]), ([8, 16], [4, 16, 32], [4, 8, 32]), ([16], [16, 32], [32]),
    ([3, 4, 16], [16], [3, 4]), ([2, 1, 8, 16], [1, 3, 16, 4], [2, 3, 8, 4]),
])
def test_matmul_shapes_follow_numpy(a, b, out):
    graph, _ = graph_of([node("MatMul", ["a", "b"])], {"a": a, "b": b})
    assert graph.nodes["y"]["output_shape"] == list(np.matmul(np.zeros(a), np.zeros(b)).shape) == out


# ---------------------------------------------------------------- normalization and clip

def test_batch_normalization_epsilon_is_a_constant_operand():
    inputs = ["x", "s", "o", "m", "v"]
    graph, _ = graph_of([node("BatchNormalization", inputs, epsilon=0.001, momentum=0.5)], {"x": [1, 4, 8, 8]},
                        [weights(name, [4]) for name in inputs[1:]])
    record = graph.nodes["y"]
    assert record["epsilon"] == "y_bn_epsilon_zq"
    assert graph.nodes["y_bn_epsilon_zq"]["np_tensor"].tolist() == pytest.approx([0.001])
    assert list(graph.predecessors("y")) == inputs + ["y_bn_epsilon_zq"]


CLIP_CASES = [
    # inputs, attributes -> bounds, warnings
    (["x"], dict(min=0.0, max=6.0), (0.0, 6.0), []),
    (["x"], {}, (-np.inf, np.inf), ["min", "max"]),
    (["x"], dict(max=1.0), (-np.inf, 1.0), ["min"]),
    # an omitted input bound is unbounded, with no warning
    (["x", "", "hi"], {}, (-np.inf, 6.0), []),
    (["x", "lo"], {}, (0.0, np.inf), []),
]


@pytest.mark.parametrize("inputs, attributes, bounds, warned", CLIP_CASES)
def test_clip_bounds(inputs, attributes, bounds, warned):
    given = [const("lo", np.array(0.0, np.float32)), const("hi", np.array(6.0, np.float32))]
    graph, printed = graph_of([node("Clip", inputs, **attributes)], {"x": [1, 4]}, given)
    record = graph.nodes["y"]
    values = [float(np.ravel(graph.nodes[record[key]]["np_tensor"])[0]) for key in ("min", "max")]
    assert values == list(bounds)
    assert printed.splitlines() == [f"WARNING: attribute {b} not detected. Using default values of "
                                    f"{'negative' if b == 'min' else 'positive'} infinity." for b in warned]
    assert list(graph.predecessors("y")) == ["x", record["min"], record["max"]]


# ---------------------------------------------------------------- activations, softmax, mean

@pytest.mark.parametrize("shape, attributes, axes", [
    ([1, 1000], dict(axis=-1), [1]), ([1, 3, 8, 8], dict(axis=-2), [2]), ([1, 3, 8, 8], dict(axis=1), [1]),
    ([1, 3, 8, 8], {}, [3]),
])
def test_softmax_axis_counts_from_the_front(shape, attributes, axes):
    graph, _ = graph_of([node("Softmax", ["x"], **attributes)], {"x": shape})
    assert graph.nodes["y"]["axes"] == axes


def test_leaky_relu_slopes():
    graph, _ = graph_of([node("LeakyRelu", ["x"], ["a"]), node("LeakyRelu", ["a"], alpha=0.2)], {"x": [1, 4]})
    assert (graph.nodes["a"]["alpha"], graph.nodes["y"]["alpha"]) == (pytest.approx(0.01), pytest.approx(0.2))


MEAN_CASES = [
    # attributes, axes input -> axes, keep_dims, output_shape
    (dict(axes=[2, 3]), None, [2, 3], True, [1, 3, 1, 1]),
    (dict(axes=[-1, -2], keepdims=0), None, [2, 3], False, [1, 3]),
    ({}, [3, 1], [1, 3], True, [1, 1, 8, 1]),
    # no axes: every axis, unless the node asks for nothing
    (dict(keepdims=0), None, [0, 1, 2, 3], False, []),
    (dict(noop_with_empty_axes=1), None, [], True, [1, 3, 8, 8]),
]


@pytest.mark.parametrize("attributes, axes_input, axes, keep, out", MEAN_CASES)
def test_reduce_mean_axes(attributes, axes_input, axes, keep, out):
    inputs = ["x"] if axes_input is None else ["x", "axes"]
    given = [] if axes_input is None else [const("axes", np.array(axes_input, np.int64))]
    graph, _ = graph_of([node("ReduceMean", inputs, **attributes)], {"x": [1, 3, 8, 8]}, given)
    record = graph.nodes["y"]
    assert (record["axes"], record["keep_dims"], record["output_shape"]) == (axes, keep, out)
    assert record["format"] == (graph.nodes["x"]["format"] if keep else "none")


# ---------------------------------------------------------------- pad and resize

PAD_CASES = [
    # inputs, initializers, attributes -> head, tail, value, warnings
    (["x"], {}, dict(pads=[0, 0, 1, 1, 0, 0, 1, 1]), [0, 0, 1, 1], [0, 0, 1, 1], 0, ""),
    (["x", "p"], dict(p=np.array([0, 0, 2, 0, 0, 0, 0, 3], np.int64)), {}, [0, 0, 2, 0], [0, 0, 0, 3], 0, ""),
    (["x", "p", "v"], dict(p=np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64), v=np.array([1.5], np.float32)), {},
     [0, 0, 1, 1], [0, 0, 1, 1], 1.5, ""),
    # the fill value given as an attribute, or as input 2 beside an axes input
    (["x"], {}, dict(pads=[0, 0, 1, 1, 0, 0, 1, 1], value=2.5), [0, 0, 1, 1], [0, 0, 1, 1], 2.5, ""),
    (["x", "p", "v", "a"], dict(p=np.array([1, 2, 3, 4], np.int64), v=np.array([0.5], np.float32),
                                a=np.array([-1, 2], np.int64)), {}, [0, 0, 2, 1], [0, 0, 4, 3], 0.5, ""),
    # a fill value computed at run time where nothing is filled: never read, 0 stands for it
    (["x", "p", "z"], dict(p=np.zeros(8, np.int64)), {}, [0, 0, 0, 0], [0, 0, 0, 0], 0, ""),
    (["x", "p", "z"], dict(p=np.array([0, 0, -1, 0, 0, 0, 0, -2], np.int64)), {}, [0, 0, -1, 0], [0, 0, 0, -2], 0, ""),
    # an empty name is no fill value
    (["x", "p", ""], dict(p=np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)), {}, [0, 0, 1, 1], [0, 0, 1, 1], 0, ""),
]


@pytest.mark.parametrize("inputs, values, attributes, head, tail, value, printed", PAD_CASES)
def test_pad_amounts_and_value(inputs, values, attributes, head, tail, value, printed):
    nodes = [node("Pad", inputs, **attributes)]
    shapes = {"x": [1, 3, 4, 4]}
    if "z" in inputs:
        nodes.insert(0, node("Relu", ["zin"], ["z"]))
        shapes["zin"] = [1]
    graph, out = graph_of(nodes, shapes, [const(name, array) for name, array in values.items()])
    record = graph.nodes["y"]
    assert (record["head"], record["tail"], float(record["value"])) == (head, tail, value)
    assert record["output_shape"] == [d + h + t for d, h, t in zip([1, 3, 4, 4], head, tail)]
    assert list(graph.predecessors("y")) == ["x"] and out == printed


# The fill value as quantizers write it: integers behind a DequantizeLinear, widened before the
# zero point is taken off.
DEQUANTIZED_FILL_CASES = [
    # integer value, scale, zero point -> value
    (np.int8(-128), np.float32(0.25), np.int8(1), -32.25),
    (np.uint8(0), np.float32(0.5), np.uint8(128), -64.0),
    (np.array([-37], np.int8), np.float32(0.0153), None, np.float32(-37 * np.float32(0.0153))),
]


@pytest.mark.parametrize("quantized, scale, zero, value", DEQUANTIZED_FILL_CASES)
def test_pad_value_dequantized_from_constants(quantized, scale, zero, value):
    given = [const("p", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)), const("vq", quantized), const("vs", scale)]
    if zero is not None:
        given.append(const("vz", zero))
    dequantize = node("DequantizeLinear", [tensor.name for tensor in given[1:]], ["v"])
    graph, out = graph_of([dequantize, node("Pad", ["x", "p", "v"])], {"x": [1, 3, 4, 4]}, given)
    record = graph.nodes["y"]
    assert record["value"] == value and np.asarray(record["value"]).dtype == np.float32
    assert out == "" and list(graph.predecessors("y")) == ["x"]


def quantized_fill_graph(constant, scale, zero_point):
    """A Pad whose fill value is `constant` quantized with (scale, zero point) and read back with (0.5, that zero point)."""
    given = [const("p", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64)), const("c", np.float32(constant)),
             const("vs", np.float32(scale)), const("ds", np.float32(0.5)), const("vz", zero_point)]
    nodes = [node("QuantizeLinear", ["c", "vs", "vz"], ["vq"]), node("DequantizeLinear", ["vq", "ds", "vz"], ["v"]),
             node("Pad", ["x", "p", "v"])]
    return graph_of(nodes, {"x": [1, 3, 4, 4]}, given)


# A constant quantized and read back: value / scale rounded half to even, plus the zero point, saturated.
QUANTIZED_FILL_CASES = [
    # constant, scale, zero point -> value (steps of 0.5 from the zero point)
    (3.5, 1.0, np.uint8(10), 2.0),
    (-2.5, 1.0, np.int8(0), -1.0),
    (-300.0, 1.0, np.int8(5), (-128 - 5) * 0.5),
    # x / 0 is an infinity of the value's sign
    (0.5, 0.0, np.uint8(10), (255 - 10) * 0.5),
    (-0.5, 0.0, np.int8(-3), (-128 + 3) * 0.5),
]


@pytest.mark.parametrize("constant, scale, zero_point, value", QUANTIZED_FILL_CASES)
def test_pad_value_quantized_from_a_constant(constant, scale, zero_point, value):
    graph, out = quantized_fill_graph(constant, scale, zero_point)
    record = graph.nodes["y"]
    assert record["value"] == value and np.asarray(record["value"]).dtype == np.float32
    assert out == "" and list(graph.predecessors("y")) == ["x"]


def test_a_constant_quantized_to_no_number_is_refused_naming_the_node():
    with pytest.raises(ValueError, match="^Folding node vq gives a value that is not finite, which its element type "
                                         "uint8 cannot hold"):
        quantized_fill_graph(0.0, 0.0, np.uint8(10))


# A fill value computed at run time, where the node fills anything: (nodes before the Pad, the
# Pad's inputs, pad amounts, and the tensor named).
RUN_TIME_FILL_CASES = {
    "Relu": ([node("Relu", ["vin"], ["v"])], ["x", "p", "v"], [0, 0, 1, 1, 0, 0, 1, 1]),
    "dequantized": ([node("QuantizeLinear", ["vin", "vs"], ["vq"]), node("DequantizeLinear", ["vq", "vs"], ["v"])],
                    ["x", "p", "v"], [0, 0, 1, 1, 0, 0, 1, 1]),
    "listed axes": ([node("Relu", ["vin"], ["v"])], ["x", "p", "v", "a"], [0, 1, 0, 0]),
    "one entry filled beside crops": ([node("Relu", ["vin"], ["v"])], ["x", "p", "v"], [0, 0, -1, 1, 0, 0, -1, 0]),
}


@pytest.mark.parametrize("before, inputs, amounts", RUN_TIME_FILL_CASES.values(), ids=RUN_TIME_FILL_CASES)
def test_a_fill_value_computed_at_run_time_is_refused_naming_the_node(before, inputs, amounts):
    given = [const("p", np.array(amounts, np.int64)), const("vs", np.float32(0.5)), const("a", np.array([2, 3]))]
    with pytest.raises(KeyError) as error:
        graph_of(before + [node("Pad", inputs)], {"x": [1, 3, 4, 4], "vin": []}, given)
    # The error's own message says it, not a note beside a bare key.
    assert error.value.args == ("np_tensor",) and not hasattr(error.value, "__notes__")
    assert str(error.value) == ("Pad node y reads its fill value from v, which is computed at run time; only a known "
                                "fill value converts")


def test_a_pad_mode_other_than_constant_is_refused_before_its_fill_value_is_read():
    """The mode ignores the fill value: nothing is said of it."""
    onnx_model = model([node("Relu", ["vin"], ["v"]), node("Pad", ["x", "p", "v"], mode="reflect")],
                       [value_info("x", [1, 3, 4, 4]), value_info("vin", [])],
                       [helper.make_empty_tensor_value_info("y")],
                       [const("p", np.array([0, 0, 1, 1, 0, 0, 1, 1], np.int64))])
    printed = io.StringIO()
    refused = pytest.raises(ValueError, match="^Unable to support pad type reflect\\.\n")
    with contextlib.redirect_stdout(printed), refused:
        ONNXImporter(onnx_model.SerializeToString()).run()
    assert printed.getvalue() == ""


def test_pad_amounts_computed_at_run_time_are_refused():
    with pytest.raises(ValueError, match="^Cannot get pad shapes for node y.$"):
        graph_of([node("Relu", ["pin"], ["p"]), node("Pad", ["x", "p"])], {"x": [1, 4], "pin": [4]})


RESIZE_CASES = [
    # last input, attributes -> output_shape, mode, align_corners, half_pixel_centers
    (np.array([1, 1, 2, 2], np.float32), {}, [1, 3, 20, 20], 0, False, True),
    (np.array([1, 1, 1.5, 1.5], np.float32), dict(mode="linear", coordinate_transformation_mode="align_corners"),
     [1, 3, 15, 15], 1, True, False),
    (np.array([1, 3, 15, 15], np.int64), dict(coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
     [1, 3, 15, 15], 0, False, False),
    # rounding to nearest at 1 / 1.5 reads where the layer's half-pixel centres do
    (np.array([1, 3, 15, 15], np.int64), dict(coordinate_transformation_mode="asymmetric"), [1, 3, 15, 15], 0, False, True),
    # halving reads 2x, rounded down from the tie at 2x + 0.5, as doubling reads x / 2: one set of flags for both
    (np.array([5, 20], np.int64), dict(axes=[2, 3]), [1, 3, 5, 20], 0, False, False),
]


@pytest.mark.parametrize("last, attributes, out, mode, corners, half", RESIZE_CASES)
def test_resize_shape_and_flags(last, attributes, out, mode, corners, half):
    graph, _ = graph_of([node("Resize", ["x", "", "s"], **attributes)], {"x": [1, 3, 10, 10]}, [const("s", last)])
    record = graph.nodes["y"]
    assert (record["output_shape"], record["mode"], record["align_corners"], record["half_pixel_centers"]) == (
        out, mode, corners, half)
    assert list(graph.predecessors("y")) == ["x"]


def test_resize_refuses_what_it_cannot_shape():
    with pytest.raises(ValueError, match="Node y: crop and resize is not supported"):
        graph_of([node("Resize", ["x", "", "s"], coordinate_transformation_mode="tf_crop_and_resize")],
                 {"x": [1, 3, 10, 10]}, [const("s", np.array([1, 1, 2, 2], np.float32))])
    with pytest.raises(ValueError, match="Node y: Unable to determine sizes tensor"):
        graph_of([node("Relu", ["sin"], ["s"]), node("Resize", ["x", "", "", "s"])],
                 {"x": [1, 3, 10, 10], "sin": ([4], TensorProto.INT64)})


# Sizes from a damaged file: refused before any sampling table or constant of that size is made.
HUGE_CASES = [
    # nodes, inputs, initializers -> message
    ([node("Resize", ["x", "", "s"])], {"x": [1, 1 << 40, 1, 4]}, [const("s", np.array([1, 1, 2, 2], np.float32))],
     "^Node y: resizing 2199023255569 positions is more than the import may hold$"),
    ([node("Resize", ["x", "", "", "s"])], {"x": [1, 3, 10, 10]}, [const("s", np.array([1, 3, 1 << 40, 10]))],
     "^Node y: resizing 1099511627814 positions is more than the import may hold$"),
    ([node("Resize", ["x", "", "s"])], {"x": [1, 3, 10, 10]}, [const("s", np.array([1, 1, 1e30, 1], np.float32))],
     "^Node y: a scale resizes an axis to 1e[+]31 positions, past any size a tensor can have$"),
    ([node("Resize", ["x", "", "s"])], {"x": [1, 3, 10, 10]}, [const("s", np.array([1, 1, np.inf, 1], np.float32))],
     "^Node y: a scale resizes an axis to inf positions"),
    # three sets of 2^24 float64 ones: the third passes the 256 MiB a small file may compute
    ([node("Expand", ["x", "s"], ["y%d" % i]) for i in range(3)], {"x": ([1], TensorProto.DOUBLE)},
     [const("s", np.array([1 << 24]))],
     "^Folding node y2 would take the memory that values computed while importing hold past "),
    ([node("Gemm", ["x", "w"])], {"x": [1, 4], "w": [4, 1 << 27]}, [],
     "^Folding node y would take the memory that values computed while importing hold past "),
]


@pytest.mark.parametrize("nodes, inputs, initializers, message", HUGE_CASES)
def test_sizes_past_the_import_budget_are_refused_before_anything_is_made(nodes, inputs, initializers, message):
    outputs = [name for made in nodes for name in made.output]
    with pytest.raises(ValueError, match=message):
        graph_of(nodes, inputs, initializers, outputs=outputs)


def test_resize_refuses_cubic_mode():
    with pytest.raises(ValueError, match="^Node y: mode cubic is not supported$"):
        graph_of([node("Resize", ["x", "", "s"], mode="cubic")], {"x": [1, 3, 10, 10]},
                 [const("s", np.array([1, 1, 2, 2], np.float32))])


# ---------------------------------------------------------------- GRU

def gru_graph(steps=2, **attributes):
    hidden, size = 3, 2
    initializers = [weights("w", [1, 3 * hidden, size]), weights("r", [1, 3 * hidden, hidden]),
                    weights("b", [1, 6 * hidden]), weights("h0", [1, 1, hidden])]
    attributes = {"hidden_size": hidden, **attributes}
    return graph_of([node("GRU", ["x", "w", "r", "b", "", "h0"], ["y", "y_h"], **attributes)],
                    {"x": [steps, 1, size]}, initializers, outputs=["y", "y_h"])


@pytest.mark.parametrize("attributes, message", [
    (dict(direction="reverse"), "Node y: direction reverse is not supported"),
    (dict(clip=1.0), "Node y: clip is not supported"),
    (dict(activations=["Relu", "Tanh"]), "Node y: activations other than Sigmoid and Tanh are not supported"),
    (dict(layout=1), "Node y: layout 1"),
    (dict(hidden_size=4), "Node y: the input weights W needs the shape"),
])
def test_gru_refuses_what_the_unrolling_does_not_build(attributes, message):
    with pytest.raises(ValueError, match=message):
        gru_graph(**attributes)


def test_gru_whose_unrolled_steps_would_pass_the_import_budget_is_refused_at_once():
    # a damaged sequence length: unrolled, 2^31 steps would take hours and tens of gigabytes
    with pytest.raises(ValueError, match="^Node y: unrolling 2147483648 time steps is more than the import may hold$"):
        gru_graph(steps=1 << 31)


def test_gru_nodes_per_step_and_their_bias():
    graph, _ = gru_graph(activations=["Sigmoid", "Tanh"])
    steps = [name for name in graph.nodes if name.startswith("y_h_zq_gru_Ht_")]
    assert steps == ["y_h_zq_gru_Ht_0", "y_h_zq_gru_Ht_1"]
    assert graph.nodes["y_zq_gru_concat"]["values"] == steps
    assert (graph.nodes["y"]["output_shape"], graph.nodes["y_h"]["output_shape"]) == ([2, 1, 1, 3], [1, 1, 3])
    denses = [record for _, record in graph.nodes(data=True) if record.get("op") == "dense"]
    assert len(denses) == 12 and {record["bias"] for record in denses} == {"y_h_zq_gru_zero_bias"}
