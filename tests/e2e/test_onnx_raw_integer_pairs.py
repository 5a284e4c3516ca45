"""The integers of a uint8 model input take, at each reading, the pair of that reading, against
onnxruntime (its QLinearAdd, QLinearMul, QLinearConcat, MaxPool, Concat and DequantizeLinear compute
alike on every CPU):

- moved by two Transposes that cancel, a model output as they are, and read by one QLinearAdd,
  QLinearMul or QLinearConcat as both operands with two pairs (or by two readers, one pair each):
  each operand is read with its own pair, and the output keeps the input's integers; the same with one
  Identity, Reshape or Transpose in place of the two, and without the integer output;
- moved and joined by a MaxPool and a Concat, then joined with quantized integers by another Concat
  and read by a DequantizeLinear of their own: converted, to the same numbers, whether that
  DequantizeLinear is listed before the second Concat or after it;
- moved by a Pad or joined by a Concat and read by a DequantizeLinear with two scales along the
  channels, which no move carries, or transposed and read by a QLinearMatMul with a scale per column
  (judged by onnx.reference), and read with one pair elsewhere: converted, to the same numbers,
  whichever of the two readings is listed first."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_reference import reference_session
from onnx_node_suite import channels_last
from test_onnx_layout_numbers import as_written, converted
from test_onnx_quantized_model_inputs import ONE_STEP, pair

# Not square in its last two axes, so that one Transpose shows in the input the file holds.
SHAPE = [1, 2, 3, 5]
READ_PAIRS = pair("a", 0.01, 128, np.uint8) + pair("b", 0.03, 100, np.uint8)
OUTPUT_PAIR = pair("y", 0.05, 128, np.uint8)


def node(op, inputs, output, **attributes):
    domain = "com.microsoft" if op in ("QLinearAdd", "QLinearMul", "QLinearConcat") else ""
    return helper.make_node(op, inputs, [output], domain=domain, **attributes)


# Each: the nodes from the model input x to the integers "m", and their constants.
MOVES = {
    "two Transposes that cancel": ([node("Transpose", ["x"], "t", perm=[0, 2, 3, 1]),
                                    node("Transpose", ["t"], "m", perm=[0, 3, 1, 2])], []),
    "one Identity": ([node("Identity", ["x"], "m")], []),
    "one Reshape": ([node("Reshape", ["x", "shape"], "m")], [("shape", np.int64([1, 2, 15, 1]))]),
    "one Transpose": ([node("Transpose", ["x"], "m", perm=[0, 2, 3, 1])], []),
}


def reader(op, operands, output):
    """`op` reading each (tensor, pair) of `operands`."""
    read = [name for tensor, pair_name in operands for name in (tensor, pair_name + "_scale", pair_name + "_zero")]
    if op == "QLinearConcat":
        return node(op, ["y_scale", "y_zero"] + read, output, axis=1)
    return node(op, read + ["y_scale", "y_zero"], output)


def read_with_two_pairs(moves, op, integer_output, one_reader):
    """x -> the moves -> m, read by `op` as both operands with pairs a and b (`one_reader`), or by two
    of them, one reading m with a and the constant c with b, the other m with b and c with a; each
    result dequantized. With `integer_output`, m is a model output too."""
    nodes, constants = MOVES[moves]
    if one_reader:
        readers = [reader(op, [("m", "a"), ("m", "b")], "r")]
    else:
        readers = [reader(op, [("m", "a"), ("c", "b")], "r"), reader(op, [("m", "b"), ("c", "a")], "r2")]
    dequantized = [node("DequantizeLinear", [made.output[0], "y_scale", "y_zero"], "y" + made.output[0][1:])
                   for made in readers]
    outputs = [helper.make_tensor_value_info(made.output[0], TensorProto.FLOAT, None) for made in dequantized]
    if integer_output:
        outputs.append(helper.make_tensor_value_info("m", TensorProto.UINT8, None))
    initializers = [numpy_helper.from_array(np.asarray(value), name) for name, value in
                    constants + READ_PAIRS + OUTPUT_PAIR + [("c", np.full([1, 1, 1, 1], 7, np.uint8))]]
    graph = helper.make_graph(nodes + readers + dequantized, "g",
                              [helper.make_tensor_value_info("x", TensorProto.UINT8, SHAPE)], outputs, initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("com.microsoft", 1)])


def off_by(onnx_model, feeds, tmp_path, steps=None):
    """Each output's largest difference from the reference's: float outputs in steps of `steps`, by
    output name (the output scale y where not named), integer outputs in integers."""
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    session = reference_session(str(path))
    expected = dict(zip([output.name for output in session.get_outputs()], session.run(None, feeds)))
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})
    step = {name: (1.0 if value.dtype == np.uint8 else (steps or {}).get(name, 0.05))
            for name, value in expected.items()}
    off = {}
    for given, name in zip(expected, outputs):
        wanted = channels_last(expected[given], graph.nodes[name], lambda record: record["format"] == "nhwc")
        assert actual[name].shape == wanted.shape, name
        off[given] = float(np.abs(actual[name].astype(np.float64) - wanted).max()) / step[given]
    return off


def uint8_input(seed=3):
    return np.random.default_rng(seed).integers(0, 256, SHAPE).astype(np.uint8)


@pytest.mark.parametrize("op", ["QLinearAdd", "QLinearMul", "QLinearConcat"])
@pytest.mark.parametrize("moves", MOVES)
def test_moved_integers_read_as_both_operands_with_two_pairs_and_a_model_output(moves, op, tmp_path):
    off = off_by(read_with_two_pairs(moves, op, integer_output=True, one_reader=True), {"x": uint8_input()},
                 tmp_path)
    assert off["m"] == 0 and max(off.values()) <= ONE_STEP, off


# Two Transposes that cancel, QLinearAdd: (m a model output too, one reader of both operands)
LAYOUTS = {"integer output, two readers": (True, False), "no integer output, one reader": (False, True),
           "no integer output, two readers": (False, False)}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_integers_back_where_they_were_read_with_two_pairs_elsewhere(layout, tmp_path):
    integer_output, one_reader = LAYOUTS[layout]
    onnx_model = read_with_two_pairs("two Transposes that cancel", "QLinearAdd", integer_output, one_reader)
    off = off_by(onnx_model, {"x": uint8_input()}, tmp_path)
    assert off.get("m", 0) == 0 and max(off.values()) <= ONE_STEP, off


# ---------------------------------------------------------------- one model, one outcome, whatever its valid order

# Each: the nodes from the model input x to the raw integers "p" that the Concat joins with quantized
# integers, and the tensor of them the DequantizeLinear of their own reads.
RAW_PIECES = {
    "a MaxPool of x joined to itself": ([node("Concat", ["x", "x"], "j", axis=1),
                                         node("MaxPool", ["j"], "p", kernel_shape=[2, 2])], "j"),
    "x pooled, then joined to itself": ([node("MaxPool", ["x"], "pooled", kernel_shape=[2, 2]),
                                         node("Concat", ["pooled", "pooled"], "p", axis=1)], "p"),
}


def joined_after_moves(piece, reader_first):
    """x -> the piece's moves and joins -> p; a DequantizeLinear of pair a reads them (at the piece's
    tensor) -> y1; QuantizeLinear(f) with pair q joined after p by a Concat, read by a DequantizeLinear
    of pair b -> y2. `reader_first` lists the DequantizeLinear -> y1 before the Concat, else last."""
    moves, read = RAW_PIECES[piece]
    own_reader = [node("DequantizeLinear", [read, "a_scale", "a_zero"], "y1")]
    joined = [node("QuantizeLinear", ["f", "q_scale", "q_zero"], "q"), node("Concat", ["p", "q"], "k", axis=1),
              node("DequantizeLinear", ["k", "b_scale", "b_zero"], "y2")]
    nodes = moves + (own_reader + joined if reader_first else joined + own_reader)
    channels = 4  # the channels of p
    inputs = [helper.make_tensor_value_info("x", TensorProto.UINT8, [1, 2, 4, 4]),
              helper.make_tensor_value_info("f", TensorProto.FLOAT, [1, channels, 3, 3])]
    initializers = [numpy_helper.from_array(np.asarray(value), name) for name, value in
                    READ_PAIRS + pair("q", 0.05, 128, np.uint8)]
    graph = helper.make_graph(nodes, "g", inputs, [helper.make_tensor_value_info(name, TensorProto.FLOAT, None)
                                                   for name in ("y1", "y2")], initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("reader_first", [True, False], ids=["their reader listed first", "their reader listed last"])
@pytest.mark.parametrize("piece", RAW_PIECES)
def test_raw_integers_joined_with_quantized_ones_convert_in_every_valid_order(piece, reader_first, tmp_path):
    rng = np.random.default_rng(5)
    feeds = {"x": rng.integers(0, 256, [1, 2, 4, 4]).astype(np.uint8),
             "f": rng.uniform(-6, 6, [1, 4, 3, 3]).astype(np.float32)}
    path = tmp_path / "model.onnx"
    onnx.save(joined_after_moves(piece, reader_first), str(path))
    expected = dict(zip(["y1", "y2"], reference_session(str(path)).run(None, feeds)))
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})
    scales = {"y1": 0.01, "y2": 0.03}
    for name, value in expected.items():
        wanted = channels_last(value, graph.nodes[name], lambda record: record["format"] == "nhwc")
        assert np.abs(actual[name] - wanted).max() / scales[name] <= ONE_STEP, name


# Each: the node from the model input x to the integers "j" that a DequantizeLinear reads along the
# channels with two scales (a reading no move or join of integers of no scale carries), and the
# reading with one pair of the same integers.
SEVERALLY_READ = {
    "a Pad read with two other pairs too": (node("Pad", ["x", "pads"], "j"),
                                            [node("DequantizeLinear", ["j", "a_scale", "a_zero"], "y2"),
                                             node("DequantizeLinear", ["j", "b_scale", "b_zero"], "y3")]),
    "a Concat read with one pair too": (node("Concat", ["x", "x"], "j", axis=2),
                                        [node("DequantizeLinear", ["j", "a_scale", "a_zero"], "y2")]),
    "a Pad of x that a QLinearAdd reads": (node("Pad", ["x", "pads"], "j"),
                                           [node("QLinearAdd", ["x", "a_scale", "a_zero", "x", "b_scale", "b_zero",
                                                                "y_scale", "y_zero"], "r"),
                                            node("DequantizeLinear", ["r", "y_scale", "y_zero"], "y2")]),
}


def read_with_several_scales(case, several_first):
    """x -> the case's move -> j, read by a DequantizeLinear with two scales along the channels -> y1,
    and the case's readings with one pair -> y2 (and y3); `several_first` lists y1's reader before the
    others."""
    move, single = SEVERALLY_READ[case]
    several = [node("DequantizeLinear", ["j", "c_scale", "c_zero"], "y1", axis=1)]
    nodes = [move] + (several + single if several_first else single + several)
    initializers = [numpy_helper.from_array(np.asarray(value), name) for name, value in
                    READ_PAIRS + OUTPUT_PAIR + [("c_scale", np.float32([0.01, 0.03])), ("c_zero", np.uint8([100, 120])),
                                                ("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))]]
    outputs = [made.output[0] for made in nodes if made.op_type == "DequantizeLinear"]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.UINT8, SHAPE)],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
                              initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("com.microsoft", 1)])


@pytest.mark.parametrize("several_first", [True, False], ids=["two scales listed first", "one pair listed first"])
@pytest.mark.parametrize("case", SEVERALLY_READ)
def test_raw_integers_read_with_two_scales_and_with_one_pair_in_either_order(case, several_first, tmp_path):
    # y1 in steps of its smaller scale; y2 of its reading's (a's, or the QLinearAdd's output's)
    steps = {"y1": 0.01, "y2": 0.05 if "QLinearAdd" in case else 0.01, "y3": 0.03}
    off = off_by(read_with_several_scales(case, several_first), {"x": uint8_input()}, tmp_path, steps)
    assert max(off.values()) <= ONE_STEP, off


def matmul_of_moved_input(matmul_first):
    """uint8 x [3, 4] -> Transpose -> t, read as the B of a QLinearMatMul with a scale and zero point
    per column -> y1, and by a DequantizeLinear with one pair -> y2; `matmul_first` lists the
    QLinearMatMul first. Opset 21, whose DequantizeLinear onnx.reference runs."""
    rng = np.random.default_rng(1)
    moved = [node("Transpose", ["x"], "t", perm=[1, 0])]
    multiplied = [node("QLinearMatMul", ["a", "a_scale", "a_zero", "t", "c_scale", "c_zero", "y_scale", "y_zero"], "r"),
                  node("DequantizeLinear", ["r", "y_scale", "y_zero"], "y1")]
    dequantized = [node("DequantizeLinear", ["t", "b_scale", "b_zero"], "y2")]
    nodes = moved + (multiplied + dequantized if matmul_first else dequantized + multiplied)
    constants = READ_PAIRS + pair("y", 0.5, 128, np.uint8) + [
        ("a", rng.integers(0, 256, [2, 4]).astype(np.uint8)), ("c_scale", np.float32([0.01, 0.02, 0.03])),
        ("c_zero", np.uint8([120, 128, 130]))]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.UINT8, [3, 4])],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in ("y1", "y2")],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    return helper.make_model(graph, ir_version=10, opset_imports=[helper.make_opsetid("", 21)])


@pytest.mark.parametrize("matmul_first", [True, False], ids=["QLinearMatMul listed first", "DequantizeLinear listed first"])
def test_a_moved_input_read_per_column_by_a_qlinear_matmul_and_with_one_pair_in_either_order(matmul_first, tmp_path):
    """Judged by onnx.reference, whose QLinearMatMul sums the products exactly."""
    from onnx.reference import ReferenceEvaluator
    onnx_model = matmul_of_moved_input(matmul_first)
    x = np.random.default_rng(2).integers(0, 256, [3, 4]).astype(np.uint8)
    expected = dict(zip(["y1", "y2"], ReferenceEvaluator(onnx_model).run(None, {"x": x})))
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    kfm_bytes, graph, inputs, outputs = converted(path)
    # an input read by one Transpose only is held transposed
    held = x if list(graph.nodes["x"]["output_shape"]) == [3, 4] else x.T
    actual = evaluate(kfm_bytes, {"x": held})
    steps = {"y1": 0.5, "y2": 0.03}
    for name, value in expected.items():
        assert np.abs(actual[name] - value).max() / steps[name] <= ONE_STEP, name
