"""Quantized integers whose axis a layer changes or reads otherwise, against onnxruntime:
QLinearAveragePool with channels_last pools [N, H, W, C] into [N, H, W, C] (integers of a model input
spanning their type too, into a square shape the file holds as the model does); a Concat joins integers
quantized along different axes, or raw integer constants, as the integers they are; integers quantized
along an axis that a move (Flatten, Reshape, Pad, MaxPool, a linear Resize) does not keep are read by a
DequantizeLinear, or take the pair a QLinear operator reads them with, of one scale before the move, and
anything else reading them is refused by the move's name, operator and axis; a nearest Resize gives each
row it copies its scale; a Split of such integers after the channels-last pass keeps their axis."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_node_suite import channels_last, turned
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import model as float_model, run_command
from test_onnx_quantized_model_inputs import outputs_off_by

f32, u8, i8, ints = np.float32, np.uint8, np.int8, np.int64
# One step of the DequantizeLinear's scale, with room for the float error of computing it
ONE_STEP = 1 + 1e-3


def steps_off(onnx_model, tmp_path, step, seed=11):
    """The converted model's largest difference from onnxruntime's output, in steps of `step`."""
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(seed).uniform(-3, 3, shape).astype(f32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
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


# A uint8 or int8 model input pooled channels-last into a square [1, S, S, S], a shape that reads both
# ways: the file holds it as the model does, though tagged "nhwc" as the layers the reader turns are.
SQUARE_POOLS = {
    "[1, 2, 4, 2] 2x1 padded, strides 2x3": ([1, 2, 4, 2], dict(kernel_shape=[2, 1], pads=[1, 0, 1, 0],
                                                                 strides=[2, 3])),
    "[1, 4, 4, 3] 2x2": ([1, 4, 4, 3], dict(kernel_shape=[2, 2])),
    "[1, 6, 5, 3] 3x3 padded, strides 2": ([1, 6, 5, 3], dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], strides=[2, 2])),
}
# What reads the pooled integers into y: a DequantizeLinear per tensor, along the height or the channels,
# or a QLinearLeakyRelu of the pool's pair first; the DequantizeLinear's scale or largest scale
SQUARE_READERS = {"DequantizeLinear": (None, 0.03), "DequantizeLinear along the height": (1, 0.04),
                  "DequantizeLinear along the channels": (3, 0.04), "QLinearLeakyRelu": ("leaky", 0.09792)}
ENDS = {i8: (TensorProto.INT8, -6, 20), u8: (TensorProto.UINT8, 122, 148)}


def square_pool(zero_type, shape, attributes, reader):
    kind, x_zero, y_zero = ENDS[zero_type]
    side = shape[3]
    read, _ = SQUARE_READERS[reader]
    pool = helper.make_node("QLinearAveragePool", ["x", "xs", "xz", "ps", "pz"], ["p"], domain="com.microsoft",
                            channels_last=1, **attributes)
    nodes = [pool]
    constants = [("xs", f32(0.0816)), ("xz", zero_type(x_zero)), ("ps", f32(0.09792)), ("pz", zero_type(y_zero))]
    if read == "leaky":
        nodes.append(helper.make_node("QLinearLeakyRelu", ["p", "ps", "pz", "ps", "pz"], ["d"], domain="com.microsoft",
                                      alpha=0.1))
        nodes.append(helper.make_node("DequantizeLinear", ["d", "ps", "pz"], ["y"]))
    elif read is None:
        nodes.append(helper.make_node("DequantizeLinear", ["p", "s", "z"], ["y"]))
        constants += [("s", f32(0.03)), ("z", zero_type(x_zero))]
    else:
        nodes.append(helper.make_node("DequantizeLinear", ["p", "s", "z"], ["y"], axis=read))
        constants += [("s", f32(np.linspace(0.02, 0.04, side))), ("z", zero_type(np.arange(side) + x_zero))]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", kind, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    opsets = [helper.make_opsetid("", 13), helper.make_opsetid("com.microsoft", 1)]
    return helper.make_model(graph, opset_imports=opsets)


@pytest.mark.parametrize("zero_type", ENDS, ids=lambda t: t.__name__)
@pytest.mark.parametrize("reader", SQUARE_READERS)
@pytest.mark.parametrize("pool", SQUARE_POOLS)
def test_quantized_average_of_channels_last_model_input_integers_at_their_ends_into_a_square_shape(
        pool, reader, zero_type, tmp_path):
    shape, attributes = SQUARE_POOLS[pool]
    onnx_model = square_pool(zero_type, shape, attributes, reader)
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    info = np.iinfo(zero_type)
    x = np.random.default_rng(5).integers(info.min, int(info.max) + 1, shape).astype(zero_type)
    x.flat[:2] = info.min, info.max
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    assert graph.nodes["x"]["output_shape"] == shape
    actual = evaluate(kfm_bytes, {"x": x})[outputs[0]]
    wanted = channels_last(expected, graph.nodes[outputs[0]], turned(onnx_model, outputs[0]))
    assert actual.shape == wanted.shape == (1, shape[3], shape[3], shape[3])
    assert np.abs(actual - wanted).max() / SQUARE_READERS[reader][1] <= ONE_STEP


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


def test_concat_of_quantized_and_raw_integers_a_layer_computes_at_run_time_is_refused(tmp_path, capsys):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Cast", ["x"], ["r"], to=onnx.TensorProto.INT8),
             helper.make_node("Concat", ["q", "r"], ["j"], axis=0),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    onnx_model = float_model(nodes, [2, 8], [("s", f32(0.05)), ("z", i8(3))])
    assert_refused_in(onnx_model, tmp_path, capsys,
                      "Node j: Concat joins r, integers of no scale computed at run time, with quantized integers")


def test_concat_of_quantized_integers_and_a_raw_model_input_reads_it_with_their_pair(tmp_path):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("Concat", ["q", "r"], ["j"], axis=0),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    onnx_model = float_model(nodes, [2, 8], [("s", f32(0.05)), ("z", i8(3))])
    onnx_model.graph.input.append(helper.make_tensor_value_info("r", onnx.TensorProto.INT8, [2, 8]))
    rng = np.random.default_rng(13)
    feeds = {"x": rng.uniform(-6, 6, [2, 8]).astype(f32), "r": rng.integers(-128, 128, [2, 8]).astype(i8)}
    assert max(outputs_off_by(onnx_model, feeds, tmp_path).values()) <= ONE_STEP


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


def also_an_output(move, constants=(), reader=None):
    """The moved integers also a model output (read by a DequantizeLinear, or by `reader`'s QLinear nodes)."""
    onnx_model = moved(move, constants) if reader is None else operated(move, *reader, constants)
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


# QLinear operators reading the moved integers (moved -> r) with a pair of their own, (s2, z2) by default;
# each gives its nodes and constants, the output read by a DequantizeLinear of (ys, yz)

def operated(move, reader, reader_constants=(), constants=(), axis=1, shape=SHAPE):
    """x quantized along `axis`, through `move` (q -> moved), read by the QLinear `reader` (-> r)."""
    size = shape[axis]
    nodes = [helper.make_node("QuantizeLinear", ["x", "qs", "qz"], ["q"], axis=axis), *move, *reader,
             helper.make_node("DequantizeLinear", ["r", "ys", "yz"], ["y"])]
    given = {"qs": f32(np.linspace(0.03, 0.07, size)), "qz": u8(np.linspace(110, 140, size).round()),
             "s2": f32(0.04), "z2": u8(125), "ys": f32(0.05), "yz": u8(128)}
    given.update(dict(reader_constants))
    given.update(dict(constants))
    return float_model(nodes, shape, list(given.items()), microsoft=True)


def qlinear(op, inputs, out, **attributes):
    return helper.make_node(op, inputs, [out], domain="com.microsoft", **attributes)


def leaky(x, out, scale="s2", zero="z2"):
    return [qlinear("QLinearLeakyRelu", [x, scale, zero, "ys", "yz"], out, alpha=0.1)], []


def sigmoid(x, out, scale="s2", zero="z2"):
    return [qlinear("QLinearSigmoid", [x, scale, zero, "ys", "yz"], out)], [("ys", f32(1 / 256)), ("yz", u8(0))]


def matmul(x, out):
    """x [1, 48] times a constant B [48, 4]."""
    b = u8(np.random.default_rng(3).integers(88, 168, [48, 4]))
    return ([helper.make_node("QLinearMatMul", [x, "s2", "z2", "b", "bs", "bz", "ys", "yz"], [out])],
            [("b", b), ("bs", f32(0.01)), ("bz", u8(128)), ("ys", f32(0.4))])


def add_of_two_pairs(x, out):
    """x read with (s2, z2) and with (s3, z3), added."""
    return ([qlinear("QLinearAdd", [x, "s2", "z2", x, "s3", "z3", "ys", "yz"], out)],
            [("s3", f32(0.06)), ("z3", u8(100)), ("ys", f32(0.1))])


def concat_of_two_pairs(x, out):
    return ([qlinear("QLinearConcat", ["ys", "yz", x, "s2", "z2", x, "s3", "z3"], out, axis=1)],
            [("s3", f32(0.06)), ("z3", u8(100)), ("ys", f32(0.08))])


def two_readers(x, out):
    """x read by QLinearLeakyRelu with (s2, z2) and by QLinearSigmoid with (s3, z3), the two added."""
    return ([qlinear("QLinearLeakyRelu", [x, "s2", "z2", "ys1", "yz1"], "r1", alpha=0.1),
             qlinear("QLinearSigmoid", [x, "s3", "z3", "ys2", "yz2"], "r2"),
             qlinear("QLinearAdd", ["r1", "ys1", "yz1", "r2", "ys2", "yz2", "ys", "yz"], out)],
            [("s3", f32(0.06)), ("z3", u8(100)), ("ys1", f32(0.04)), ("yz1", u8(128)), ("ys2", f32(1 / 256)),
             ("yz2", u8(0)), ("ys", f32(0.04))])


def global_average(x, out):
    return [qlinear("QLinearGlobalAveragePool", [x, "s2", "z2", "ys", "yz"], out)], [("ys", f32(0.03))]


RESIZE_HEIGHT = [node("Resize", ["q", "", "factors"], mode="nearest", coordinate_transformation_mode="asymmetric",
                      nearest_mode="floor")], [("factors", f32([1, 1, 2, 2]))]
MAX_POOL_HEIGHT = [node("MaxPool", ["q"], kernel_shape=[2, 2])]


@pytest.mark.parametrize("move, constants, axis, reader", [
    pytest.param(FLATTEN, [], 1, matmul, id="Flatten, QLinearMatMul"),
    pytest.param([node("Reshape", ["q", "shape"])], [("shape", ints([1, -1]))], 1, sigmoid,
                 id="Reshape to [1, -1], QLinearSigmoid"),
    pytest.param(*WIDENING_PAD, 1, leaky, id="Pad widening axis 1, QLinearLeakyRelu"),
    pytest.param(MAX_POOL_HEIGHT, [], 2, add_of_two_pairs, id="MaxPool along the height, QLinearAdd of two pairs"),
    pytest.param(MAX_POOL_HEIGHT, [], 2, global_average, id="MaxPool along the height, QLinearGlobalAveragePool"),
    pytest.param(FLATTEN, [], 1, concat_of_two_pairs, id="Flatten, QLinearConcat of two pairs"),
    pytest.param(FLATTEN, [], 1, two_readers, id="Flatten read by QLinearLeakyRelu and QLinearSigmoid"),
    pytest.param(*RESIZE_HEIGHT, 2, leaky, id="nearest Resize of the height, QLinearLeakyRelu"),
    pytest.param([node("Resize", ["q", "", "factors"], mode="linear")], [("factors", f32([1, 1, 2, 1]))], 2, leaky,
                 id="linear Resize of the height, QLinearLeakyRelu"),
])
def test_qlinear_operator_reads_integers_whose_axis_a_move_changes(move, constants, axis, reader, tmp_path):
    nodes, reader_constants = reader("moved", "r")
    onnx_model = operated(move, nodes, reader_constants, constants, axis=axis)
    step = onnx.numpy_helper.to_array(next(t for t in onnx_model.graph.initializer if t.name == "ys"))
    assert steps_off(onnx_model, tmp_path, step) <= ONE_STEP


def resized(factors, read, read_axis=None, **attributes):
    """x [1, 3, 4, 4] quantized along its height, resized nearest by `factors`, read by a DequantizeLinear."""
    return moved([node("Resize", ["q", "", "factors"], mode="nearest", **attributes)], [("factors", f32(factors))],
                 axis=2, read=read, read_axis=read_axis)


@pytest.mark.parametrize("onnx_model", [
    pytest.param(resized([1, 1, 2, 2], (np.repeat(np.linspace(0.03, 0.07, 4), 2), np.repeat([110, 120, 130, 140], 2)),
                         2, coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
                 id="x2 asymmetric floor, read with the rows' own scales"),
    pytest.param(resized([1, 1, 1.5, 1], (np.linspace(0.02, 0.06, 6), [125] * 6), 2),
                 id="x1.5 half_pixel round_prefer_floor, read with other scales per row"),
    pytest.param(resized([1, 1, 2, 2], (0.04, 125), coordinate_transformation_mode="align_corners",
                         nearest_mode="round_prefer_ceil"),
                 id="x2 align_corners round_prefer_ceil, read per tensor"),
])
def test_nearest_resize_gives_each_row_the_scale_of_the_row_it_copies(onnx_model, tmp_path):
    assert steps_off(onnx_model, tmp_path, 0.07) <= ONE_STEP


FLATTEN_REFUSED = ("Node moved: Flatten changes axis 1, along which its input's integers are quantized with 3 scales; "
                   "only a DequantizeLinear or a quantized operator reading them with one positive scale and one zero "
                   "point can follow it")


MAX_POOL_REFUSED = ("Node moved: MaxPool changes axis 2, along which its input's integers are quantized with 4 scales; "
                    "only a DequantizeLinear or a quantized operator reading them with one positive scale and one zero "
                    "point can follow it")


@pytest.mark.parametrize("onnx_model, line", [
    pytest.param(moved(FLATTEN, read=(np.linspace(0.03, 0.05, 48), [125] * 48)), FLATTEN_REFUSED,
                 id="Flatten read along the flattened axis"),
    pytest.param(also_an_output(FLATTEN), FLATTEN_REFUSED, id="Flatten that is also a model output"),
    pytest.param(also_an_output([helper.make_node("Flatten", ["q"], ["flat"]), node("Pad", ["flat", "pads"])],
                                [("pads", ints([0, 1, 0, 1]))]),
                 FLATTEN_REFUSED.replace("Node moved", "Node flat"),
                 id="Flatten, then a Pad of the flattened axis, also a model output"),
    pytest.param(moved([node("MaxPool", ["q"], kernel_shape=[2, 2])], axis=2, read=(-0.04, 125)),
                 MAX_POOL_REFUSED, id="MaxPool along the height read with a negative scale"),
    pytest.param(operated(MAX_POOL_HEIGHT, *leaky("moved", "r"), [("s2", f32(-0.04))], axis=2),
                 MAX_POOL_REFUSED, id="MaxPool along the height read by QLinearLeakyRelu with a negative scale"),
    pytest.param(operated(FLATTEN, *matmul("moved", "r"), [("s2", f32(np.linspace(0.03, 0.05, 48))),
                                                            ("z2", u8([125] * 48))]),
                 FLATTEN_REFUSED, id="Flatten read by QLinearMatMul along the flattened axis"),
    pytest.param(also_an_output(FLATTEN, reader=sigmoid("moved", "r")), FLATTEN_REFUSED,
                 id="Flatten read by QLinearSigmoid, also a model output"),
    pytest.param(moved([node("Resize", ["q", "", "factors"], mode="linear")], [("factors", f32([1, 1, 2, 1]))], axis=2,
                       read=(np.linspace(0.03, 0.05, 8), [125] * 8), read_axis=2),
                 "Node moved: Resize changes axis 2, along which its input's integers are quantized with 4 scales; "
                 "only a DequantizeLinear or a quantized operator reading them with one positive scale and one zero "
                 "point can follow it", id="linear Resize of the height read along it"),
])
def test_integers_whose_axis_a_move_changes_are_refused_by_the_move_elsewhere(onnx_model, line, tmp_path, capsys):
    assert_refused_in(onnx_model, tmp_path, capsys, line)
