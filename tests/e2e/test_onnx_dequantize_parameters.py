"""A DequantizeLinear whose scale or zero point is not the one the integers it reads were quantized
with reads those integers with its own, as onnxruntime does: QuantizeLinear -> a layer that only moves
the integers (or none) -> DequantizeLinear with another scale, another zero point or both, per tensor
and per axis, gives onnxruntime's numbers within one step of the DequantizeLinear's scale; a Concat
joins integers quantized with different parameters as they are; a QDQ Conv that reads such a
DequantizeLinear computes from its values. Integers quantized with a scale of 0 hold nothing to read
them again from: the DequantizeLinear is refused by name with both parameter pairs."""
import numpy as np
import onnx
import pytest
from onnx import helper

from test_onnx_operator_numbers import model as float_model, run_command
from test_onnx_qoperator_moves import ONE_STEP, output_off_by

SHAPE = [1, 3, 4, 4]
QUANTIZED = (0.05, 128)
# equal, another scale, another zero point, both
READ_WITH = [(0.05, 128), (0.08, 128), (0.05, 100), (0.08, 90)]
ints = np.int64


def node(op, inputs, **attributes):
    return helper.make_node(op, inputs, ["moved"], **attributes)


def chain(moves, quantized, read_with, axes=(None, None), more_constants=()):
    """x -> QuantizeLinear by `quantized` (scale, zero point) -> q -> `moves` -> moved (q itself
    without moves) -> DequantizeLinear by `read_with` -> y; `axes` for the two, per axis."""
    def pair(prefix, scale, zero):
        return [(prefix + "_scale", np.asarray(scale, np.float32)), (prefix + "_zero", np.asarray(zero, np.uint8))]

    def axis(index):
        return {} if axes[index] is None else {"axis": axes[index]}

    nodes = [helper.make_node("QuantizeLinear", ["x", "q_scale", "q_zero"], ["q"], **axis(0)), *moves,
             helper.make_node("DequantizeLinear", ["moved" if moves else "q", "y_scale", "y_zero"], ["y"], **axis(1))]
    return float_model(nodes, SHAPE, pair("q", *quantized) + pair("y", *read_with) + list(more_constants))


def assert_within_a_step(onnx_model, tmp_path, what):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    x = np.random.default_rng(23).uniform(-4, 4, SHAPE).astype(np.float32)
    off, _ = output_off_by(path, x, feed="x")
    assert off <= ONE_STEP, what


MOVES = [
    pytest.param([], [], id="nothing between"),
    pytest.param([node("Identity", ["q"])], [], id="Identity"),
    pytest.param([node("Reshape", ["q", "shape"])], [("shape", ints([1, 3, 16]))], id="Reshape"),
    pytest.param([node("Flatten", ["q"])], [], id="Flatten"),
    pytest.param([node("Transpose", ["q"], perm=[0, 2, 3, 1])], [], id="Transpose"),
    pytest.param([node("Concat", ["q", "q"], axis=1)], [], id="Concat of one quantized tensor"),
    pytest.param([node("MaxPool", ["q"], kernel_shape=[2, 2])], [], id="MaxPool"),
    pytest.param([node("Pad", ["q", "pads"])], [("pads", ints([0, 0, 1, 1, 0, 0, 1, 1]))], id="Pad with integer 0"),
    pytest.param([node("Slice", ["q", "starts", "ends", "axes"])],
                 [("starts", ints([1])), ("ends", ints([3])), ("axes", ints([2]))], id="Slice"),
    pytest.param([helper.make_node("Split", ["q"], ["moved", "rest"], axis=2)], [], id="Split"),
    pytest.param([node("Gather", ["q", "index"], axis=1)], [("index", ints(2))], id="Gather of one index"),
    pytest.param([node("Resize", ["q", "", "scales"], mode="nearest")], [("scales", np.float32([1, 1, 2, 2]))],
                 id="Resize nearest"),
    pytest.param([node("Squeeze", ["q", "axes"])], [("axes", ints([0]))], id="Squeeze"),
    pytest.param([node("Unsqueeze", ["q", "axes"])], [("axes", ints([0]))], id="Unsqueeze"),
]


@pytest.mark.parametrize("moves, constants", MOVES)
def test_dequantize_reads_the_integers_with_its_own_parameters(moves, constants, tmp_path, capsys):
    for read_with in READ_WITH:
        assert_within_a_step(chain(moves, QUANTIZED, read_with, more_constants=constants), tmp_path, read_with)
    assert "WARNING" not in capsys.readouterr().out


SCALES, ZEROS = [0.05, 0.03, 0.07], [128, 120, 140]
OTHER_SCALES, OTHER_ZEROS = [0.06, 0.02, 0.09], [100, 128, 150]


@pytest.mark.parametrize("moves, quantized, read_with, axes", [
    pytest.param([], (SCALES, ZEROS), (SCALES, ZEROS), (1, 1), id="per channel, equal"),
    pytest.param([], (SCALES, ZEROS), (OTHER_SCALES, OTHER_ZEROS), (1, 1), id="per channel, others"),
    pytest.param([], (SCALES, ZEROS), (OTHER_SCALES, ZEROS), (1, 1), id="per channel, other scales"),
    pytest.param([node("MaxPool", ["q"], kernel_shape=[2, 2])], (SCALES, ZEROS), QUANTIZED, (1, None),
                 id="per channel read per tensor, through MaxPool"),
    pytest.param([node("Identity", ["q"])], QUANTIZED, (OTHER_SCALES, OTHER_ZEROS), (None, 1),
                 id="per tensor read per channel, through Identity"),
    pytest.param([], ([0.05] * 4, [128] * 4), ([0.05, 0.06, 0.07, 0.08], [128, 100, 128, 90]), (3, 3),
                 id="per width column, other scales and zero points"),
    pytest.param([], (SCALES, ZEROS), ([0.05, 0.06, 0.07, 0.08], [128] * 4), (1, 3),
                 id="per channel read per width column"),
    # the channels move: their scales go with them
    pytest.param([node("Transpose", ["q"], perm=[0, 2, 3, 1])], (SCALES, ZEROS), (SCALES, ZEROS), (1, 3),
                 id="per channel through Transpose, equal"),
    pytest.param([node("Transpose", ["q"], perm=[0, 2, 3, 1])], (SCALES, ZEROS), (OTHER_SCALES, OTHER_ZEROS), (1, 3),
                 id="per channel through Transpose, others"),
    pytest.param([node("Squeeze", ["q", "axes"])], (SCALES, ZEROS), (SCALES, ZEROS), (1, 0),
                 id="per channel through Squeeze, equal"),
    pytest.param([node("Unsqueeze", ["q", "axes"])], (SCALES, ZEROS), (OTHER_SCALES, ZEROS), (1, 2),
                 id="per channel through Unsqueeze, other scales"),
    pytest.param([node("Reshape", ["q", "shape"])], (SCALES, ZEROS), (OTHER_SCALES, OTHER_ZEROS), (1, 1),
                 id="per channel through Reshape to [1, 3, 16], others"),
    pytest.param([node("Gather", ["q", "index_0"], axis=0)], (SCALES, ZEROS), (OTHER_SCALES, OTHER_ZEROS), (1, 0),
                 id="per channel through Gather of the batch, others"),
    # the channels are cut: so are their scales
    pytest.param([node("Slice", ["q", "from_1", "to_3", "channels"])], (SCALES, ZEROS),
                 (OTHER_SCALES[1:], OTHER_ZEROS[1:]), (1, 1), id="per channel, Slice of channels 1 and 2, others"),
    pytest.param([node("Slice", ["q", "from_2", "before_all", "channels", "back_two"])], (SCALES, ZEROS),
                 (SCALES[::-2], ZEROS[::-2]), (1, 1), id="per channel, Slice of channels 2 and 0, equal"),
    pytest.param([helper.make_node("Split", ["q", "sizes"], ["rest", "moved"], axis=1)], (SCALES, ZEROS),
                 (OTHER_SCALES[1:], OTHER_ZEROS[1:]), (1, 1), id="per channel, Split off channels 1 and 2, others"),
    pytest.param([node("Gather", ["q", "index_1"], axis=1)], (SCALES, ZEROS), (0.08, 90), (1, None),
                 id="per channel, Gather of channel 1 read per tensor"),
    pytest.param([node("Concat", ["q", "q"], axis=2)], (SCALES, ZEROS), (OTHER_SCALES, OTHER_ZEROS), (1, 1),
                 id="per channel joined along the height, others"),
    pytest.param([node("Concat", ["q", "q"], axis=1)], (SCALES, ZEROS), (SCALES * 2, ZEROS * 2), (1, 1),
                 id="per channel joined along the channels, equal"),
    pytest.param([node("Concat", ["q", "q"], axis=1)], (SCALES, ZEROS), (OTHER_SCALES * 2, OTHER_ZEROS * 2), (1, 1),
                 id="per channel joined along the channels, others"),
])
def test_dequantize_reads_integers_with_its_own_parameters_per_axis(moves, quantized, read_with, axes, tmp_path):
    constants = [("axes", ints([0])), ("shape", ints([1, 3, 16])), ("index_0", ints(0)), ("index_1", ints(1)),
                 ("channels", ints([1])), ("from_1", ints([1])), ("from_2", ints([2])), ("to_3", ints([3])),
                 ("before_all", ints([-10])), ("back_two", ints([-2])), ("sizes", ints([1, 2]))]
    assert_within_a_step(chain(moves, quantized, read_with, axes, constants), tmp_path, read_with)


def joined(pieces, read_with):
    """x quantized once per pair of `pieces` (q0, q1, ...), joined along the channels, read with `read_with`."""
    names = ["q%d" % i for i in range(len(pieces))]
    quantizes = [helper.make_node("QuantizeLinear", ["x", name + "_scale", name + "_zero"], [name]) for name in names]
    constants = [(name + "_scale", np.float32(scale)) for name, (scale, _) in zip(names, pieces)]
    constants += [(name + "_zero", np.uint8(zero)) for name, (_, zero) in zip(names, pieces)]
    constants += [("y_scale", np.float32(read_with[0])), ("y_zero", np.uint8(read_with[1]))]
    nodes = [*quantizes, helper.make_node("Concat", names, ["joined"], axis=1),
             helper.make_node("DequantizeLinear", ["joined", "y_scale", "y_zero"], ["y"])]
    return float_model(nodes, SHAPE, constants)


@pytest.mark.parametrize("pieces", [
    pytest.param([(0.05, 128), (0.05, 128)], id="alike"),
    pytest.param([(0.05, 128), (0.07, 110)], id="other scale and zero point"),
    pytest.param([(0.05, 128), (0.05, 100), (0.09, 128)], id="another zero point, then another scale"),
])
def test_concat_joins_differently_quantized_integers_as_they_are(pieces, tmp_path):
    for read_with in READ_WITH:
        assert_within_a_step(joined(pieces, read_with), tmp_path, read_with)


def qdq_conv(read_with):
    """x quantized by QUANTIZED, max pooled, dequantized by `read_with` into a QDQ Conv whose result is
    quantized and dequantized into y."""
    weights = np.random.default_rng(1).integers(-100, 100, [4, 3, 3, 3]).astype(np.int8)
    constants = [("q_scale", np.float32(QUANTIZED[0])), ("q_zero", np.uint8(QUANTIZED[1])),
                 ("d_scale", np.float32(read_with[0])), ("d_zero", np.uint8(read_with[1])), ("w", weights),
                 ("w_scale", np.float32(0.01)), ("w_zero", np.int8(0)), ("y_scale", np.float32(0.1)),
                 ("y_zero", np.uint8(128))]
    nodes = [helper.make_node("QuantizeLinear", ["x", "q_scale", "q_zero"], ["q"]),
             helper.make_node("MaxPool", ["q"], ["pooled"], kernel_shape=[1, 1]),
             helper.make_node("DequantizeLinear", ["pooled", "d_scale", "d_zero"], ["d"]),
             helper.make_node("DequantizeLinear", ["w", "w_scale", "w_zero"], ["wd"]),
             helper.make_node("Conv", ["d", "wd"], ["c"]),
             helper.make_node("QuantizeLinear", ["c", "y_scale", "y_zero"], ["cq"]),
             helper.make_node("DequantizeLinear", ["cq", "y_scale", "y_zero"], ["y"])]
    return float_model(nodes, SHAPE, constants)


def test_qdq_conv_reads_the_values_of_its_dequantize(tmp_path):
    for read_with in READ_WITH:
        assert_within_a_step(qdq_conv(read_with), tmp_path, read_with)


def test_integers_quantized_with_a_scale_of_0_are_refused_by_their_quantize_linear(tmp_path, capsys):
    status, printed, _, out = run_command(chain([], (0.0, 128), (0.08, 90)), tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == [
        "Cannot convert: Node q: the scale q_scale of its output holds 0, a negative value, one that is not finite "
        "or one below float32's normal numbers, which a file does not hold"]
