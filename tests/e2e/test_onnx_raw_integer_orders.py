"""A model whose uint8 input several readings read gives one outcome in every valid order of its node
list (each node after the nodes that make its inputs): one import graph, whose layers the file holds
in the list's order, to the numbers of the exact reference, or one line:

- read along the channels with three scales by one DequantizeLinear and with one pair by another,
  with a Pad, Transpose, Concat, Slice or spatial MaxPool of it as a model output: converted, the
  moved integers carrying the pair;
- read with two pairs by two DequantizeLinear nodes and moved by three layers whose results are model
  outputs: converted, each moved output carrying the same pair;
- read along the channels with three scales only, and padded and transposed to model outputs:
  converted, the Transpose carrying the scales along the axis it puts the channels at;
- read along the channels with three scales (of x or of an Identity of x) and padded along its
  height and width to a model output: converted, the Pad carrying the scales;
- read along the channels with three scales only, and transposed, joined along another axis, sliced
  along another axis or spatially pooled (also after a Transpose, or joined with its own Transpose)
  to a model output: converted, the moves carrying the scales;
- read along the rows with four scales only, and spatially pooled, or joined with a Transpose of it
  that puts the rows at the columns: one line, naming the MaxPool or the Concat;
- read by two DequantizeLinear nodes of several scales each (along the channels, or one along the
  rows), of x itself or of two Identities of x, and with no pair: converted, the input carrying
  the same reading's scales;
- read as B by two QLinearMatMul or QGemm nodes with a scale and zero point per column each:
  converted, the input carrying the same reading's;
- added to 1, and read with a pair each by two DequantizeLinear nodes (of x, of two Identities of x,
  or of the sum): one line, naming the same reader;
- moved by a MaxPool whose second output is left out (its empty name) and read with a pair, beside a
  Clip of a float input that leaves its maximum out: converted."""
import itertools
import random

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from node_lists import in_order, layers_digest, listed
from test_onnx_layout_numbers import converted
from test_onnx_quantized_model_inputs import ONE_STEP, pair
from test_onnx_raw_integer_pairs import node, off_by

SHAPE = [1, 3, 4, 4]
PAIRS = pair("a", 0.01, 128, np.uint8) + pair("b", 0.03, 100, np.uint8)
THREE_SCALES = [("c_scale", np.float32([0.01, 0.02, 0.04])), ("c_zero", np.uint8([100, 120, 140]))]
MOVE_CONSTANTS = [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1])), ("starts", np.int64([1])),
                  ("ends", np.int64([3])), ("axes", np.int64([2]))]
# Orders drawn, with a fixed seed, from a graph of more valid orders than that.
MOST_ORDERS = 12


def each_valid_order(onnx_model):
    """The model listed in each order that keeps every node after the nodes making its inputs (the list
    as given first, then at most MOST_ORDERS - 1 others drawn with a fixed seed)."""
    nodes = list(onnx_model.graph.node)
    orders = [list(order) for order in itertools.permutations(nodes) if in_order(order)]
    others = [order for order in orders if order != nodes]
    if len(others) >= MOST_ORDERS:
        others = random.Random(7).sample(others, MOST_ORDERS - 1)
    return [onnx_model] + [listed(onnx_model, order) for order in others]


def outcome(onnx_model, folder):
    """("file", what the file holds but the order of its layers, which follows the list) of the model,
    or ("refused", the line that refuses it)."""
    folder.mkdir()
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path))
    try:
        return "file", layers_digest(converted(path)[1])
    except ValueError as error:
        return "refused", str(error)


def outcomes(onnx_model, tmp_path):
    """The outcomes of the valid orders of the model, and how many orders there were."""
    models = each_valid_order(onnx_model)
    return {outcome(model, tmp_path / str(number)) for number, model in enumerate(models)}, len(models)


def uint8_model(nodes, outputs, constants):
    """A model of the uint8 input x; `outputs` maps each output to its element type."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.UINT8, SHAPE)],
                              [helper.make_tensor_value_info(name, kind, None) for name, kind in outputs.items()],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])


def uint8_input():
    return np.random.default_rng(4).integers(0, 256, SHAPE).astype(np.uint8)


MOVES = {
    "Pad": node("Pad", ["x", "pads"], "m"),
    "Transpose": node("Transpose", ["x"], "m", perm=[0, 2, 3, 1]),
    "Concat": node("Concat", ["x", "x"], "m", axis=3),
    "Slice": node("Slice", ["x", "starts", "ends", "axes"], "m"),
    "spatial MaxPool": node("MaxPool", ["x"], "m", kernel_shape=[2, 2]),
}


def read_with_three_scales_and_one_pair(move):
    """x read along the channels with three scales (y1) and with pair a (y2), and moved by `move` to the
    integer output m."""
    nodes = [node("DequantizeLinear", ["x", "c_scale", "c_zero"], "y1", axis=1),
             node("DequantizeLinear", ["x", "a_scale", "a_zero"], "y2"), MOVES[move]]
    return uint8_model(nodes, {"y1": TensorProto.FLOAT, "y2": TensorProto.FLOAT, "m": TensorProto.UINT8},
                       PAIRS + THREE_SCALES + MOVE_CONSTANTS)


@pytest.mark.parametrize("move", MOVES)
def test_a_move_of_integers_read_with_three_scales_and_with_one_pair_converts_alike(move, tmp_path):
    onnx_model = read_with_three_scales_and_one_pair(move)
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 6 and [kind for kind, _ in found] == ["file"], found
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path, {"y1": 0.01, "y2": 0.01})
    assert off["m"] == 0 and max(off.values()) <= ONE_STEP, off


def read_with_two_pairs_and_moved():
    """x read with pair a (y1) and with pair b (y2), padded (m1), transposed (m2) and pooled (m3), each
    move an integer output."""
    nodes = [node("DequantizeLinear", ["x", "a_scale", "a_zero"], "y1"),
             node("DequantizeLinear", ["x", "b_scale", "b_zero"], "y2"), node("Pad", ["x", "pads"], "m1"),
             node("Transpose", ["x"], "m2", perm=[0, 2, 3, 1]), node("MaxPool", ["x"], "m3", kernel_shape=[2, 2])]
    outputs = {"y1": TensorProto.FLOAT, "y2": TensorProto.FLOAT, "m1": TensorProto.UINT8, "m2": TensorProto.UINT8,
               "m3": TensorProto.UINT8}
    return uint8_model(nodes, outputs, PAIRS + MOVE_CONSTANTS)


def test_moves_of_integers_read_with_two_pairs_convert_alike(tmp_path):
    onnx_model = read_with_two_pairs_and_moved()
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == MOST_ORDERS and [kind for kind, _ in found] == ["file"], found
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path, {"y1": 0.01, "y2": 0.03})
    assert max(off.values()) <= ONE_STEP and all(off[name] == 0 for name in ("m1", "m2", "m3")), off


def read_with_three_scales_and_moved():
    """x read along the channels with three scales (y1), padded (m1) and transposed (m2), each move an
    integer output: no pair that a move keeps reads them."""
    nodes = [node("DequantizeLinear", ["x", "c_scale", "c_zero"], "y1", axis=1), node("Pad", ["x", "pads"], "m1"),
             node("Transpose", ["x"], "m2", perm=[0, 2, 3, 1])]
    outputs = {"y1": TensorProto.FLOAT, "m1": TensorProto.UINT8, "m2": TensorProto.UINT8}
    return uint8_model(nodes, outputs, THREE_SCALES + MOVE_CONSTANTS)


def converts_alike_with_moves_exact(onnx_model, tmp_path, moved):
    """Asserts one import graph in every valid order of the model, its `moved` integer outputs exact
    and y1 within a step; the number of orders."""
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders > 1 and [kind for kind, _ in found] == ["file"], found
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path, {"y1": 0.01})
    assert all(off[name] == 0 for name in moved) and off["y1"] <= ONE_STEP, off
    return orders


def test_moves_of_integers_read_with_three_scales_only_convert_alike(tmp_path):
    assert converts_alike_with_moves_exact(read_with_three_scales_and_moved(), tmp_path, ["m1", "m2"]) == 6


ROWS = [("r_scale", np.float32([0.01, 0.02, 0.04, 0.03])), ("r_zero", np.uint8([100, 120, 140, 128]))]
# Each: moves of x to the integer output m beside y1, x read along the channels with three scales.
KEPT_CHANNELS = {
    "Transpose": [MOVES["Transpose"]],
    "Concat along the columns": [MOVES["Concat"]],
    "Slice of the rows": [MOVES["Slice"]],
    "spatial MaxPool": [MOVES["spatial MaxPool"]],
    "spatial MaxPool of a Transpose": [node("Transpose", ["x"], "t", perm=[0, 1, 3, 2]),
                                       node("MaxPool", ["t"], "m", kernel_shape=[2, 2])],
    "Concat with its Transpose": [node("Transpose", ["x"], "t", perm=[0, 1, 3, 2]),
                                  node("Concat", ["x", "t"], "m", axis=2)],
}


@pytest.mark.parametrize("case", KEPT_CHANNELS)
def test_moves_keeping_the_axis_of_integers_read_with_three_scales_convert_alike(case, tmp_path):
    nodes = [node("DequantizeLinear", ["x", "c_scale", "c_zero"], "y1", axis=1)] + KEPT_CHANNELS[case]
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "m": TensorProto.UINT8}, THREE_SCALES + MOVE_CONSTANTS)
    converts_alike_with_moves_exact(onnx_model, tmp_path, ["m"])


# Each: moves of x to the integer output m beside y1, x read along the rows with four scales, and
# the line's start: a window along the rows, or rows joined with columns.
MOVED_ROWS = {
    "spatial MaxPool": ([MOVES["spatial MaxPool"]], "Node m: it moves x,"),
    "Concat with its Transpose": ([node("Transpose", ["x"], "t", perm=[0, 1, 3, 2]),
                                   node("Concat", ["x", "t"], "m", axis=0)], "Node m: it moves t,"),
}


@pytest.mark.parametrize("case", MOVED_ROWS)
def test_moves_of_the_axis_of_integers_read_with_four_scales_give_one_line(case, tmp_path):
    moves, start = MOVED_ROWS[case]
    nodes = [node("DequantizeLinear", ["x", "r_scale", "r_zero"], "y1", axis=2)] + moves
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "m": TensorProto.UINT8}, ROWS)
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders > 1 and len(found) == 1, found
    ((kind, line),) = found
    assert kind == "refused" and line.startswith(start + " integers of a model input that a reading gives 4 "
                                                 "scales along an axis"), line


def test_a_gather_of_integers_read_with_four_scales_names_the_integers_it_takes_from(tmp_path):
    """A Gather of one channel is a slice, which keeps the rows, and a reshape dropping the channels,
    which does not: the line names x, what the node moves, never the node's own output."""
    nodes = [node("DequantizeLinear", ["x", "r_scale", "r_zero"], "y1", axis=2),
             node("Gather", ["x", "index"], "m", axis=1)]
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "m": TensorProto.UINT8}, ROWS + [("index", np.int64(1))])
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 2 and len(found) == 1, found
    ((kind, line),) = found
    assert kind == "refused" and line.startswith("Node m: it moves x, integers of a model input that a reading "
                                                 "gives 4 scales along an axis"), line


@pytest.mark.parametrize("read", ["x", "i"], ids=["x read", "an Identity of x read"])
def test_a_pad_keeping_the_channels_of_integers_read_with_three_scales_converts_alike(read, tmp_path):
    nodes = [node("Identity", ["x"], "i"), node("DequantizeLinear", [read, "c_scale", "c_zero"], "y1", axis=1),
             MOVES["Pad"]]
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "m": TensorProto.UINT8}, THREE_SCALES + MOVE_CONSTANTS)
    converts_alike_with_moves_exact(onnx_model, tmp_path, ["m"])


# Each: a second reading of x with several scales, beside y1's three along the channels.
OTHER_SCALES = {
    "three others along the channels": (1, [("d_scale", np.float32([0.02, 0.03, 0.05])),
                                            ("d_zero", np.uint8([90, 110, 130]))]),
    "four along the rows": (2, [("d_scale", np.float32([0.02, 0.01, 0.03, 0.05])),
                                ("d_zero", np.uint8([90, 128, 110, 130]))]),
}


@pytest.mark.parametrize("case", OTHER_SCALES)
def test_integers_read_with_several_scales_by_two_readings_convert_alike(case, tmp_path):
    axis, scales = OTHER_SCALES[case]
    nodes = [node("DequantizeLinear", ["x", "c_scale", "c_zero"], "y1", axis=1),
             node("DequantizeLinear", ["x", "d_scale", "d_zero"], "y2", axis=axis)]
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "y2": TensorProto.FLOAT}, THREE_SCALES + scales)
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 2 and [kind for kind, _ in found] == ["file"], found
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path, {"y1": 0.01, "y2": 0.01})
    assert max(off.values()) <= ONE_STEP, off


def test_identities_read_with_several_scales_by_two_readings_convert_alike(tmp_path):
    nodes = [node("Identity", ["x"], "i"), node("Identity", ["x"], "j"),
             node("DequantizeLinear", ["i", "c_scale", "c_zero"], "y1", axis=1),
             node("DequantizeLinear", ["j", "d_scale", "d_zero"], "y2", axis=1)]
    onnx_model = uint8_model(nodes, {"y1": TensorProto.FLOAT, "y2": TensorProto.FLOAT},
                             THREE_SCALES + OTHER_SCALES["three others along the channels"][1])
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 6 and [kind for kind, _ in found] == ["file"], found
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path, {"y1": 0.01, "y2": 0.02})
    assert max(off.values()) <= ONE_STEP, off


# Each: a product reading x as B, and its inputs past B's scale and zero point; x's shape.
PRODUCTS = {
    "QLinearMatMul": (lambda b, pair, out: node("QLinearMatMul", ["a", "a_scale", "a_zero", b] + pair +
                                                ["y_scale", "y_zero"], out), [3, 4]),
    "QGemm": (lambda b, pair, out: helper.make_node("QGemm", ["a", "a_scale", "a_zero", b] + pair +
                                                    ["", "y_scale", "y_zero"], [out], domain="com.microsoft"),
              [3, 4]),
    "QGemm of B transposed": (lambda b, pair, out: helper.make_node(
        "QGemm", ["a", "a_scale", "a_zero", b] + pair + ["", "y_scale", "y_zero"], [out], domain="com.microsoft",
        transB=1), [4, 3]),
}


def read_by_columns_twice(product):
    """x read as B by two of `product`, with pairs c and d of a scale and zero point per column each."""
    make, shape = PRODUCTS[product]
    nodes = [make("x", ["c_scale", "c_zero"], "r1"), make("x", ["d_scale", "d_zero"], "r2")]
    constants = pair("a", 0.02, 128, np.uint8) + pair("y", 0.5, 128, np.uint8) + [
        ("a", np.random.default_rng(1).integers(0, 256, [2, 3]).astype(np.uint8)),
        ("c_scale", np.float32([0.01, 0.02, 0.03, 0.04])), ("c_zero", np.uint8([120, 128, 130, 125])),
        ("d_scale", np.float32([0.02, 0.01, 0.05, 0.03])), ("d_zero", np.uint8([100, 110, 140, 128]))]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.UINT8, shape)],
                              [helper.make_tensor_value_info(name, TensorProto.UINT8, None) for name in ("r1", "r2")],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13),
                                                   helper.make_opsetid("com.microsoft", 1)]), shape


@pytest.mark.parametrize("product", PRODUCTS)
def test_integers_read_by_columns_by_two_products_convert_alike(product, tmp_path):
    onnx_model, shape = read_by_columns_twice(product)
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 2 and [kind for kind, _ in found] == ["file"], found
    x = np.random.default_rng(2).integers(0, 256, shape).astype(np.uint8)
    off = off_by(onnx_model, {"x": x}, tmp_path)
    assert max(off.values()) <= ONE_STEP, off


# Each: an Add of x and 1 (r) and two readings with a pair each, of x itself or of r.
SUM_READINGS = {
    "x read by both": [node("Add", ["x", "one"], "r"), node("DequantizeLinear", ["x", "a_scale", "a_zero"], "y1"),
                       node("DequantizeLinear", ["x", "b_scale", "b_zero"], "y2")],
    "the sum read by both": [node("Add", ["x", "one"], "r"), node("DequantizeLinear", ["r", "a_scale", "a_zero"], "y1"),
                             node("DequantizeLinear", ["r", "b_scale", "b_zero"], "y2")],
    "x moved twice, each read by one": [node("Add", ["x", "one"], "r"), node("Identity", ["x"], "i"),
                                        node("Identity", ["x"], "j"),
                                        node("DequantizeLinear", ["j", "b_scale", "b_zero"], "y2"),
                                        node("DequantizeLinear", ["i", "a_scale", "a_zero"], "y1")],
}


@pytest.mark.parametrize("case", SUM_READINGS)
def test_an_add_of_integers_read_with_pairs_gives_one_line_naming_one_reader(case, tmp_path):
    outputs = {"r": TensorProto.UINT8, "y1": TensorProto.FLOAT, "y2": TensorProto.FLOAT}
    found, orders = outcomes(uint8_model(SUM_READINGS[case], outputs, PAIRS + [("one", np.uint8(1))]), tmp_path)
    assert orders > 1 and len(found) == 1, found
    ((kind, line),) = found
    assert kind == "refused" and line.startswith("Node r: Add reads its input x") and "y1" in line, line


def pooled_beside_a_clip():
    """x pooled by a MaxPool whose Indices output has the empty name (p), p read with pair a (y1); a
    float input f clipped by a Clip that leaves its maximum out (c)."""
    nodes = [helper.make_node("MaxPool", ["x"], ["p", ""], kernel_shape=[2, 2]),
             node("DequantizeLinear", ["p", "a_scale", "a_zero"], "y1"), node("Clip", ["f", "low", ""], "c")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.UINT8, SHAPE),
                                           helper.make_tensor_value_info("f", TensorProto.FLOAT, SHAPE)],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("y1", "c")],
                              [numpy_helper.from_array(np.asarray(value), name)
                               for name, value in PAIRS + [("low", np.float32(0))]])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])


def test_an_output_left_out_converts_alike(tmp_path):
    onnx_model = pooled_beside_a_clip()
    found, orders = outcomes(onnx_model, tmp_path)
    assert orders == 3 and [kind for kind, _ in found] == ["file"], found
    feeds = {"x": uint8_input(), "f": np.random.default_rng(6).uniform(-1, 1, SHAPE).astype(np.float32)}
    off = off_by(onnx_model, feeds, tmp_path, {"y1": 0.01, "c": 1e-6})
    assert max(off.values()) <= ONE_STEP, off
