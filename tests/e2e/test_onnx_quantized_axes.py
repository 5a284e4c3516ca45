"""Quantized integers whose axis a layer changes or reads otherwise, against onnxruntime:
QLinearAveragePool with channels_last pools [N, H, W, C] into [N, H, W, C]; a Concat joins integers
quantized along different axes, or raw integer constants, as the integers they are; integers quantized
along an axis that a move (Flatten, Reshape, Pad, MaxPool) does not keep are read by a DequantizeLinear
of one scale before the move, and anything else reading them is refused by the move's name, operator
and axis; a Split of such integers after the channels-last pass keeps their axis."""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import helper

from kfm_eval import evaluate
from onnx_node_suite import channels_last
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import model as float_model, run_command

f32, u8, i8, ints = np.float32, np.uint8, np.int8, np.int64
# One step of the DequantizeLinear's scale, with room for the float error of computing it
ONE_STEP = 1 + 1e-3


def steps_off(onnx_model, tmp_path, step, seed=11):
    """The converted model's largest difference from onnxruntime's output, in steps of `step`."""
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(seed).uniform(-3, 3, shape).astype(f32)
    expected = onnxruntime.InferenceSession(str(path)).run(None, {"x": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    wanted = channels_last(expected, graph.nodes[outputs[0]], lambda record: record["format"] == "nhwc")
    assert actual.shape == wanted.shape
    return np.abs(actual - wanted).max() / step


def assert_refused_in(onnx_model, tmp_path, capsys, line):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: " + line]


# ---------------------------------------------------------------- QLinearAveragePool, channels_last

def channels_last_average(shape, **attributes):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("QLinearAveragePool", ["q", "s", "z", "s", "z"], ["p"], domain="com.microsoft",
                              channels_last=1, **attributes),
             helper.make_node("DequantizeLinear", ["p", "s", "z"], ["y"])]
    return float_model(nodes, shape, [("s", f32(0.05)), ("z", u8(128))], microsoft=True)


@pytest.mark.parametrize("shape, attributes", [
    pytest.param([1, 6, 5, 3], dict(kernel_shape=[2, 1], strides=[3, 2]), id="2x1 strides 3x2 into [1, 2, 3, 3]"),
    pytest.param([1, 5, 7, 4], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1]), id="3x3 padded, padding not counted"),
    pytest.param([1, 6, 6, 2], dict(kernel_shape=[2, 2], strides=[2, 2], count_include_pad=1),
                 id="2x2 strides 2 counting a padding it has none of"),
    pytest.param([1, 4, 7, 5], dict(kernel_shape=[2, 3], strides=[2, 2], ceil_mode=1),
                 id="2x3 ceil mode, padding not counted"),
])
def test_quantized_average_of_channels_last_data_pools_its_height_and_width(shape, attributes, tmp_path):
    assert steps_off(channels_last_average(shape, **attributes), tmp_path, 0.05) <= ONE_STEP


def test_quantized_average_of_channels_last_data_counting_padding_past_its_height_is_refused(tmp_path, capsys):
    # the height of 5 leaves ceil mode a window past the end; channels-first the same numbers would not
    onnx_model = channels_last_average([1, 5, 4, 4], kernel_shape=[2, 2], strides=[2, 2], ceil_mode=1,
                                       count_include_pad=1)
    assert_refused_in(onnx_model, tmp_path, capsys,
                      "Node p: a quantized average that counts the padding is not supported (the cells ceil_mode adds "
                      "past the input count as padding)")


# ---------------------------------------------------------------- Concat of integers quantized otherwise

def joined(left, right, concat_axis, read=(f32(0.04), u8(125))):
    """x [2, 3] quantized by `left` and by `right` (scales, zero points, axis), joined and read by `read`."""
    def quantize(name, scales, zeros, axis):
        return (helper.make_node("QuantizeLinear", ["x", name + "_s", name + "_z"], [name], axis=axis),
                [(name + "_s", f32(scales)), (name + "_z", u8(zeros))])
    left_node, left_constants = quantize("l", *left)
    right_node, right_constants = quantize("r", *right)
    nodes = [left_node, right_node, helper.make_node("Concat", ["l", "r"], ["j"], axis=concat_axis),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    return float_model(nodes, [2, 3], left_constants + right_constants + [("s", read[0]), ("z", read[1])])


def joined_with_raw_integers(per_axis_of_joined=False):
    """x [2, 8] quantized along its columns, unsqueezed, joined with raw int8 [1, 2, 8] along axis 0
    (or along the columns), read per tensor."""
    raw = np.random.default_rng(4).integers(-100, 100, [1, 2, 8]).astype(i8)
    axis = 2 if per_axis_of_joined else 0
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"], axis=1),
             helper.make_node("Unsqueeze", ["q", "a0"], ["u"]),
             helper.make_node("Concat", ["u", "raw"], ["j"], axis=axis),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    constants = [("qs", f32(np.linspace(0.01, 0.08, 8))), ("qz", i8(np.arange(-4, 4))), ("a0", ints([0])),
                 ("raw", raw), ("s", f32(0.05)), ("z", i8(3))]
    return float_model(nodes, [2, 8], constants)


ROWS = ([0.02, 0.05], [120, 130], 0)
COLUMNS = ([0.03, 0.01, 0.04], [128, 110, 140], 1)
OTHER_COLUMNS = ([0.02, 0.06, 0.05], [100, 128, 135], 1)


@pytest.mark.parametrize("onnx_model", [
    pytest.param(joined(COLUMNS, ROWS, 1), id="per column and per row, joined along the columns"),
    pytest.param(joined(COLUMNS, ROWS, -1, read=(f32(0.03), u8(100))), id="per column and per row, read otherwise"),
    pytest.param(joined(ROWS, COLUMNS, -1), id="per row and per column, joined along the columns"),
    pytest.param(joined(COLUMNS, ROWS, 0), id="per column and per row, joined along the rows"),
    pytest.param(joined_with_raw_integers(), id="per column with raw int8, joined along axis 0"),
    pytest.param(joined_with_raw_integers(per_axis_of_joined=True), id="per column with raw int8, joined along them"),
    # controls: both along one axis
    pytest.param(joined(COLUMNS, OTHER_COLUMNS, 0), id="both per column, joined along the rows"),
    pytest.param(joined(ROWS, ROWS, 1), id="both per row, joined along the columns"),
    pytest.param(joined(COLUMNS, OTHER_COLUMNS, 1), id="both per column, joined along the columns"),
])
def test_concat_joins_integers_quantized_along_other_axes_as_they_are(onnx_model, tmp_path):
    step = max(onnx.numpy_helper.to_array(t).max() for t in onnx_model.graph.initializer if t.name == "s")
    assert steps_off(onnx_model, tmp_path, step) <= ONE_STEP


def test_concat_of_quantized_and_raw_integers_given_at_run_time_is_refused(tmp_path, capsys):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Concat", ["q", "r"], ["j"], axis=0),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    onnx_model = float_model(nodes, [2, 8], [("s", f32(0.05)), ("z", i8(3))])
    onnx_model.graph.input.append(helper.make_tensor_value_info("r", onnx.TensorProto.INT8, [2, 8]))
    assert_refused_in(onnx_model, tmp_path, capsys,
                      "Node j: Concat joins r, integers of no scale computed at run time, with quantized integers")


# ---------------------------------------------------------------- moves that change the quantized axis

SHAPE = [1, 3, 4, 4]


def moved(move, constants=(), axis=1, read=(0.04, 125), read_axis=None, shape=SHAPE):
    """x quantized along `axis`, through `move` (q -> moved), read by a DequantizeLinear of `read`."""
    size = shape[axis]
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"], axis=axis), *move,
             helper.make_node("DequantizeLinear", ["moved", "s", "z"], ["y"],
                              **({} if read_axis is None else {"axis": read_axis}))]
    constants = [("qs", f32(np.linspace(0.03, 0.07, size))), ("qz", u8(np.linspace(110, 140, size).round())),
                 ("s", f32(read[0])), ("z", u8(read[1])), *constants]
    return float_model(nodes, shape, constants)


def node(op, inputs, **attributes):
    return helper.make_node(op, inputs, ["moved"], **attributes)


FLATTEN = [node("Flatten", ["q"])]
WIDENING_PAD = ([node("Pad", ["q", "pads", "fill"])], [("pads", ints([0, 1, 0, 0, 0, 1, 0, 0])), ("fill", u8(7))])


def split_after_layout(after, constants=(), per_channel=True):
    """A Conv's output quantized per channel, split along its height (a node the channels-last pass
    turns), then `after` (t5 -> moved), read per channel or per tensor."""
    scales, zeros = np.linspace(0.02, 0.06, 5), np.arange(120, 130, 2)
    move = [helper.make_node("Conv", ["x", "w"], ["c"]),
            helper.make_node("QuantizeLinear", ["c", "cs", "cz"], ["q5"], axis=1),
            helper.make_node("Split", ["q5", "sizes"], ["t5", "rest"], axis=2), *after]
    constants = [("w", np.random.default_rng(2).standard_normal([5, 3, 1, 1]).astype(f32)), ("sizes", ints([3, 2])),
                 ("cs", f32(scales)), ("cz", u8(zeros)), *constants]
    read = (scales, zeros) if per_channel else (0.04, 125)
    return moved(move, constants, shape=[1, 3, 5, 2], read=read, read_axis=1 if per_channel else None)


SPLIT_RESHAPED = [helper.make_node("Reshape", ["t5", "shape"], ["moved"])], [("shape", ints([1, 5, -1]))]
SPLIT_TRANSPOSED = [helper.make_node("Transpose", ["t5"], ["moved"], perm=[0, 1, 3, 2])], []


def read_twice(move):
    """The moved integers read by two DequantizeLinear nodes (the second by its own pair), added."""
    onnx_model = moved(move, [("s2", f32(0.06)), ("z2", u8(100))])
    graph = onnx_model.graph
    graph.node.append(helper.make_node("DequantizeLinear", ["moved", "s2", "z2"], ["y2"]))
    graph.node.append(helper.make_node("Add", ["y", "y2"], ["sum"]))
    graph.output[0].name = "sum"
    return onnx_model


def also_an_output(move, constants=()):
    """The moved integers also a model output."""
    onnx_model = moved(move, constants)
    onnx_model.graph.output.append(helper.make_tensor_value_info("moved", onnx.TensorProto.UINT8, None))
    return onnx_model


@pytest.mark.parametrize("onnx_model", [
    pytest.param(moved(FLATTEN), id="Flatten"),
    pytest.param(read_twice(FLATTEN), id="Flatten read by two DequantizeLinear nodes"),
    pytest.param(moved([node("Reshape", ["q", "shape"])], [("shape", ints([1, -1]))]), id="Reshape to [1, -1]"),
    pytest.param(moved([helper.make_node("Reshape", ["q", "shape"], ["reshaped"]),
                        helper.make_node("Flatten", ["reshaped"], ["moved"], axis=2)], [("shape", ints([1, 6, 8]))]),
                 id="Reshape to [1, 6, 8], then Flatten"),
    pytest.param(moved(*WIDENING_PAD), id="Pad widening axis 1, filled with an integer"),
    pytest.param(moved([node("MaxPool", ["q"], kernel_shape=[2, 2])], axis=2), id="MaxPool 2x2 along the height"),
    pytest.param(moved([node("MaxPool", ["q"], kernel_shape=[3, 3], pads=[1, 1, 1, 1])], axis=3),
                 id="MaxPool 3x3 padded along the width, its size kept"),
    # controls: the moves keep the quantized axis whole
    pytest.param(moved([node("MaxPool", ["q"], kernel_shape=[2, 2])]), id="MaxPool 2x2 through the channels"),
    pytest.param(moved([node("Pad", ["q", "pads"])], [("pads", ints([0, 0, 1, 1, 0, 0, 1, 1]))]),
                 id="Pad of the height and width"),
    pytest.param(moved([node("Reshape", ["q", "shape"])], [("shape", ints([1, 3, 16]))]), id="Reshape to [1, 3, 16]"),
    pytest.param(split_after_layout(*SPLIT_RESHAPED), id="Split after the channels-last pass, Reshape, per channel"),
    pytest.param(split_after_layout(*SPLIT_RESHAPED, per_channel=False),
                 id="Split after the channels-last pass, Reshape, per tensor"),
    pytest.param(split_after_layout(*SPLIT_TRANSPOSED), id="Split after the channels-last pass, Transpose, per channel"),
])
def test_dequantize_reads_integers_whose_axis_a_move_changes(onnx_model, tmp_path):
    assert steps_off(onnx_model, tmp_path, 0.07) <= ONE_STEP


FLATTEN_REFUSED = ("Node moved: Flatten changes axis 1, along which its input's integers are quantized with 3 scales; "
                   "only a DequantizeLinear by one positive scale and one zero point can read them after it")


@pytest.mark.parametrize("onnx_model, line", [
    pytest.param(moved(FLATTEN, read=(np.linspace(0.03, 0.05, 48), [125] * 48)), FLATTEN_REFUSED,
                 id="Flatten read along the flattened axis"),
    pytest.param(also_an_output(FLATTEN), FLATTEN_REFUSED, id="Flatten that is also a model output"),
    pytest.param(also_an_output([helper.make_node("Flatten", ["q"], ["flat"]), node("Pad", ["flat", "pads"])],
                                [("pads", ints([0, 1, 0, 1]))]),
                 FLATTEN_REFUSED.replace("Node moved", "Node flat"),
                 id="Flatten, then a Pad of the flattened axis, also a model output"),
    pytest.param(moved([node("MaxPool", ["q"], kernel_shape=[2, 2])], axis=2, read=(-0.04, 125)),
                 "Node moved: MaxPool changes axis 2, along which its input's integers are quantized with 4 scales; "
                 "only a DequantizeLinear by one positive scale and one zero point can read them after it",
                 id="MaxPool along the height read with a negative scale"),
])
def test_integers_whose_axis_a_move_changes_are_refused_by_the_move_elsewhere(onnx_model, line, tmp_path, capsys):
    assert_refused_in(onnx_model, tmp_path, capsys, line)
