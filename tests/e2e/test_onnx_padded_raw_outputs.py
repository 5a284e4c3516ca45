"""Integers of no scale that a Pad fills are filled with the Pad's integer, whatever pair a reading of
the same integers gives them: an int8 model input x read by a DequantizeLinear (two scales and zero
points along the channels, or one pair) and padded, or moved otherwise, to a model output m, against
onnxruntime; m exactly, y within a step of its scale."""
import numpy as np
import pytest
from onnx import TensorProto, helper, numpy_helper

from test_onnx_quantized_model_inputs import ONE_STEP
from test_onnx_raw_integer_pairs import off_by

SHAPE = [1, 2, 3, 3]
# Each: the scales and zero points the DequantizeLinear reads x with.
READINGS = {"two pairs along the channels": ([0.1, 0.2], [0, 4]), "one pair": ([0.1], [3])}
# Each: the node from x to m, and its constants; the Pad's fill value is added by the test.
MOVES = {
    "Pad": (helper.make_node("Pad", ["x", "pads"], ["m"]), [("pads", np.int64([0, 0, 1, 0, 0, 0, 0, 0]))]),
    "MaxPool": (helper.make_node("MaxPool", ["x"], ["m"], kernel_shape=[2, 2]), []),
    "Slice": (helper.make_node("Slice", ["x", "starts", "ends", "axes"], ["m"]),
              [("starts", np.int64([1])), ("ends", np.int64([3])), ("axes", np.int64([2]))]),
    "Split": (helper.make_node("Split", ["x", "split"], ["m", "rest"], axis=3), [("split", np.int64([1, 2]))]),
    "Transpose": (helper.make_node("Transpose", ["x"], ["m"], perm=[0, 2, 3, 1]), []),
    "Concat": (helper.make_node("Concat", ["x", "x"], ["m"], axis=2), []),
}


def padded(reading, move, fill):
    """x -> DequantizeLinear -> y, x -> the move -> m; a Pad fills with `fill` (none: no value)."""
    scales, zeros = READINGS[reading]
    node, constants = MOVES[move]
    if fill is not None:
        node = helper.make_node("Pad", ["x", "pads", "v"], ["m"])
        constants = constants + [("v", np.int8(fill))]
    several = len(scales) > 1
    pair = [("s", np.float32(scales if several else scales[0])), ("z", np.int8(zeros if several else zeros[0]))]
    dequantize = helper.make_node("DequantizeLinear", ["x", "s", "z"], ["y"], **({"axis": 1} if several else {}))
    graph = helper.make_graph(
        [dequantize, node], "g", [helper.make_tensor_value_info("x", TensorProto.INT8, SHAPE)],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None),
         helper.make_tensor_value_info("m", TensorProto.INT8, None)],
        [numpy_helper.from_array(np.asarray(value), name) for name, value in pair + constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def x_values():
    return np.random.default_rng(6).integers(-128, 128, SHAPE).astype(np.int8)


@pytest.mark.parametrize("fill", [None, 7, -90], ids=["no fill value", "fill 7", "fill -90"])
@pytest.mark.parametrize("reading", READINGS)
def test_a_padded_model_output_holds_the_pad_integer(reading, fill, tmp_path):
    off = off_by(padded(reading, "Pad", fill), {"x": x_values()}, tmp_path, {"y": 0.1, "m": 1.0})
    assert off["m"] == 0 and off["y"] <= ONE_STEP, off


@pytest.mark.parametrize("move", [name for name in MOVES if name != "Pad"])
@pytest.mark.parametrize("reading", READINGS)
def test_other_moves_of_the_read_integers_give_them_as_they_are(reading, move, tmp_path):
    off = off_by(padded(reading, move, None), {"x": x_values()}, tmp_path, {"y": 0.1, "m": 1.0})
    assert off["m"] == 0 and off["y"] <= ONE_STEP, off
