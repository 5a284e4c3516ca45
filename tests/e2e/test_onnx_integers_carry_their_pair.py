"""A scale and zero point go wherever their integers go, against onnxruntime: integers of a
QuantizeLinear expanded to a model output; a uint8 or int8 model input that a DequantizeLinear or a
QLinear operator reads, also moved or joined to a model output by another layer, made before the
reader or after it (the moved integers are the input's, as onnxruntime gives them); integer
arithmetic on such an input, which onnxruntime computes from the integers themselves, refused naming
the node in either order; such an input read with a scale per channel, transposed (converted) or
flattened (refused naming the Flatten) in either order; an operator without a handler reading such an input refused for that; a
transpose that is a model output and that the channels-last pass pairs with another."""
import convert
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_quantized_model_inputs import pair

SHAPE = [1, 2, 4, 4]
ELEMENT_TYPES = {np.uint8: TensorProto.UINT8, np.int8: TensorProto.INT8}
# The pair the model input is read with, for each element type
READ = {np.uint8: (0.02, 128), np.int8: (0.02, 3)}


def node(op, inputs, output, **attributes):
    domain = "com.microsoft" if op in ("QLinearSigmoid", "QLinearConcat") else ""
    return helper.make_node(op, inputs, [output], domain=domain, **attributes)


def model(nodes, input_type, constants, outputs):
    """A model of the input x of `input_type`; `outputs`: name -> element type."""
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", input_type, SHAPE)],
                              [helper.make_tensor_value_info(name, kind, None) for name, kind in outputs.items()],
                              [numpy_helper.from_array(np.asarray(v), name) for name, v in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14), helper.make_opsetid("com.microsoft", 1)])


def saved(onnx_model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    return path


def assert_onnxruntimes_numbers(onnx_model, feed, tmp_path):
    """Integer outputs the same integers as onnxruntime's, float outputs within float error."""
    path = saved(onnx_model, tmp_path)
    expected = reference_session(str(path)).run(None, {"x": feed})
    kfm_bytes, graph, inputs, outputs = converted(path)
    # a model input the file holds in its own shape (a transpose of it that cancels) is fed as given
    held = feed if list(graph.nodes["x"]["output_shape"]) == list(feed.shape) else as_written(graph, "x", feed)
    actual = evaluate(kfm_bytes, {"x": held})
    for given, wanted in zip(onnx_model.graph.output, expected):
        value = as_written(graph, given.name, wanted)
        if np.issubdtype(value.dtype, np.integer):
            assert actual[given.name].dtype == value.dtype, given.name
        np.testing.assert_allclose(actual[given.name], value, atol=1e-5, err_msg=given.name)


def integer_input(zero_type, seed=3):
    info = np.iinfo(zero_type)
    return np.random.default_rng(seed).integers(info.min, int(info.max) + 1, SHAPE).astype(zero_type)


def read_pair(zero_type):
    scale, zero = READ[zero_type]
    return [("s", np.float32(scale)), ("z", zero_type(zero))]


# ---------------------------------------------------------------- Expand

def quantized_then(zero_type, nodes, outputs, constants, axis=None):
    """Floats x quantized (along `axis` with two scales, or by one pair) -> q, then `nodes`."""
    scale, zero = READ[zero_type]
    pair = [("s", np.float32([scale, 2 * scale])), ("z", np.asarray([zero, zero], zero_type))] \
        if axis is not None else read_pair(zero_type)
    quantize = helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"], **({} if axis is None else {"axis": axis}))
    return model([quantize] + nodes, TensorProto.FLOAT, pair + constants, outputs)


EXPANDED = {
    "to a model output": lambda t: quantized_then(t, [node("Expand", ["q", "shape"], "e")], {"e": ELEMENT_TYPES[t]},
                                                  [("shape", np.int64([2, 2, 4, 4]))]),
    "along the channels, to a model output": lambda t: quantized_then(
        t, [node("Expand", ["q", "shape"], "e")], {"e": ELEMENT_TYPES[t]}, [("shape", np.int64([3, 2, 4, 4]))], axis=1),
    "joined by a Concat, dequantized": lambda t: quantized_then(
        t, [node("Expand", ["q", "shape"], "e"), node("Concat", ["e", "e"], "c", axis=1),
            node("DequantizeLinear", ["c", "s", "z"], "y")], {"y": TensorProto.FLOAT}, [("shape", np.int64([2, 2, 4, 4]))]),
}


@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("case", EXPANDED)
def test_expanded_integers_keep_their_pair(case, zero_type, tmp_path):
    feed = np.random.default_rng(7).uniform(-3, 3, SHAPE).astype(np.float32)
    assert_onnxruntimes_numbers(EXPANDED[case](zero_type), feed, tmp_path)


# ---------------------------------------------------------------- a model input read with a pair and moved

def dequantized(zero_type):
    return [node("DequantizeLinear", ["x", "s", "z"], "y")], read_pair(zero_type), {"y": TensorProto.FLOAT}


def sigmoid_read(zero_type):
    low = 0 if zero_type == np.uint8 else -128
    constants = read_pair(zero_type) + [("ys", np.float32(1 / 256)), ("yz", zero_type(low))]
    return [node("QLinearSigmoid", ["x", "s", "z", "ys", "yz"], "y")], constants, {"y": ELEMENT_TYPES[zero_type]}


READERS = {"DequantizeLinear": dequantized, "QLinearSigmoid": sigmoid_read}

MOVES = {
    "Identity": [node("Identity", ["x"], "o")],
    "Transpose": [node("Transpose", ["x"], "o", perm=[0, 1, 3, 2])],
    "MaxPool": [node("MaxPool", ["x"], "o", kernel_shape=[2, 2])],
    "Concat": [node("Concat", ["x", "x"], "o", axis=1)],
    "Reshape then Transpose": [node("Reshape", ["x", "shape"], "r"), node("Transpose", ["r"], "o", perm=[0, 2, 1, 3])],
    "Concat with constant integers": [node("Concat", ["c", "x"], "o", axis=2)],
}


def read_and_moved(moves, reader, zero_type, reader_first):
    """x read by `reader` -> y, and moved by `moves` -> o, a model output of x's integers."""
    read, constants, outputs = READERS[reader](zero_type)
    nodes = read + MOVES[moves] if reader_first else MOVES[moves] + read
    constants = constants + [("shape", np.int64([1, 4, 2, 4])), ("c", integer_input(zero_type, seed=11)[:, :, :1])]
    return model(nodes, ELEMENT_TYPES[zero_type], constants, dict(outputs, o=ELEMENT_TYPES[zero_type]))


@pytest.mark.parametrize("reader_first", [False, True], ids=["moved first", "read first"])
@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("moves", MOVES)
def test_moves_of_a_model_input_read_with_a_pair_give_its_integers(moves, reader, zero_type, reader_first, tmp_path):
    onnx_model = read_and_moved(moves, reader, zero_type, reader_first)
    assert_onnxruntimes_numbers(onnx_model, integer_input(zero_type), tmp_path)


@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("constant_first", [True, False], ids=["constant piece first", "moved piece first"])
def test_a_join_of_constant_and_moved_integers_read_with_a_pair_labels_each_piece_once(constant_first, zero_type,
                                                                                       tmp_path):
    """x -> MaxPool -> Concat with constant integers -> DequantizeLinear: the pair the join is read
    with reaches the pooled integers, and through them the join and its constant piece."""
    pieces = ["c", "p"] if constant_first else ["p", "c"]
    nodes = [node("MaxPool", ["x"], "p", kernel_shape=[3, 3]), node("Concat", pieces, "j", axis=2),
             node("DequantizeLinear", ["j", "s", "z"], "y")]
    constants = read_pair(zero_type) + [("c", integer_input(zero_type, seed=11)[:, :, :2, :2])]
    onnx_model = model(nodes, ELEMENT_TYPES[zero_type], constants, {"y": TensorProto.FLOAT})
    assert_onnxruntimes_numbers(onnx_model, integer_input(zero_type), tmp_path)


# Each: the node computing o from the integers of x, and its constants
ARITHMETIC = {
    "Add": ([node("Add", ["x", "x"], "o")], []),
    "Sub": ([node("Sub", ["x", "c"], "o")], [("c", "small")]),
    "Mul": ([node("Mul", ["x", "x"], "o")], []),
    "Relu": ([node("Relu", ["x"], "o")], []),
}


@pytest.mark.parametrize("reader_first", [False, True], ids=["computed first", "read first"])
@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("reader", READERS)
@pytest.mark.parametrize("op", ARITHMETIC)
def test_arithmetic_on_a_model_input_read_with_a_pair_is_refused_naming_it(op, reader, zero_type, reader_first,
                                                                           tmp_path):
    """onnxruntime computes o from x's integers; the file holds x by the reader's pair (onnxruntime
    runs Relu on int8 only)."""
    if op == "Relu" and zero_type == np.uint8:
        pytest.skip("onnxruntime has no uint8 Relu")
    computed, constants = ARITHMETIC[op]
    read, read_constants, outputs = READERS[reader](zero_type)
    constants = [(name, zero_type(5)) for name, _ in constants] + read_constants
    nodes = read + computed if reader_first else computed + read
    onnx_model = model(nodes, ELEMENT_TYPES[zero_type], constants, dict(outputs, o=ELEMENT_TYPES[zero_type]))
    path = saved(onnx_model, tmp_path)
    onnxruntime.InferenceSession(str(path)).run(None, {"x": integer_input(zero_type)})
    with pytest.raises(ValueError) as refusal:
        converted(path)
    assert str(refusal.value) == (
        "Node o: %s reads its input x, integers of a model input that carry no scale, which %s y reads with a scale "
        "and zero point; only layers that move or join such integers may read them once they carry a scale and zero "
        "point" % (op, reader))


@pytest.mark.parametrize("op", ["DepthToSpace", "SpaceToDepth"])
def test_an_operator_without_a_handler_reading_a_model_inputs_integers_is_refused_for_that(op, tmp_path):
    """uint8 x [1, 4, 2, 2] -> the operator -> DequantizeLinear: the missing handler is the cause."""
    graph = helper.make_graph([node(op, ["x"], "d", blocksize=2),
                               node("DequantizeLinear", ["d", "s", "z"], "y")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.UINT8, [1, 4, 2, 2])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), name) for name, v in read_pair(np.uint8)])
    path = saved(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)]), tmp_path)
    with pytest.raises(KeyError) as refusal:
        converted(path)
    assert convert.failure_line(refusal.value) == ("Cannot convert: tensor d was not imported: %s node d has no "
                                                   "handler; node y (DequantizeLinear) needs it" % op)


# ---------------------------------------------------------------- a transpose that is a model output

@pytest.mark.parametrize("source", ["model input", "QuantizeLinear"])
@pytest.mark.parametrize("joined", [False, True], ids=["moved", "joined then moved"])
def test_a_transpose_to_channels_first_that_is_a_model_output_and_read_by_a_qlinearconv(source, joined, tmp_path):
    """x (or its QuantizeLinear) -> Concat or Identity -> Transpose to channels-first -> t, a model
    output, read by a QLinearConv -> DequantizeLinear -> y: the channels-last pass's transposes
    around t cancel with it."""
    weights = np.random.default_rng(5).integers(-50, 50, [2, SHAPE[3], 1, 1]).astype(np.int8)
    quantize = [node("QuantizeLinear", ["x", "s", "z"], "q")] if source == "QuantizeLinear" else []
    first = "q" if quantize else "x"
    nodes = quantize + [node("Concat", [first, first], "c", axis=1) if joined else node("Identity", [first], "c"),
                        node("Transpose", ["c"], "t", perm=[0, 3, 1, 2]),
                        node("QLinearConv", ["t", "s", "z", "w", "ws", "wz", "ys", "yz"], "r"),
                        node("DequantizeLinear", ["r", "ys", "yz"], "y")]
    constants = read_pair(np.uint8) + [("w", weights), ("ws", np.float32(0.01)), ("wz", np.int8(0)),
                                       ("ys", np.float32(0.1)), ("yz", np.uint8(100))]
    onnx_model = model(nodes, TensorProto.FLOAT if quantize else TensorProto.UINT8, constants,
                       {"t": TensorProto.UINT8, "y": TensorProto.FLOAT})
    feed = np.random.default_rng(7).uniform(-2, 2, SHAPE).astype(np.float32) if quantize else integer_input(np.uint8)
    assert_onnxruntimes_numbers(onnx_model, feed, tmp_path)


@pytest.mark.parametrize("quantized_first", [False, True], ids=["model input first", "quantized first"])
def test_arithmetic_on_a_model_input_joined_with_quantized_integers_is_refused_naming_it(quantized_first, tmp_path):
    """int8 x -> MaxPool -> m, joined with a QuantizeLinear of floats by a Concat -> j -> Div by 4 ->
    o: the joined integers carry the QuantizeLinear's pair, onnxruntime divides their integers."""
    pieces = ["q", "m"] if quantized_first else ["m", "q"]
    nodes = [node("MaxPool", ["x"], "m", kernel_shape=[2, 2]), node("QuantizeLinear", ["f", "s", "z"], "q"),
             node("Concat", pieces, "j", axis=2), node("Div", ["j", "four"], "o")]
    constants = read_pair(np.int8) + [("f", np.float32(np.linspace(-1, 1, 18)).reshape(1, 2, 3, 3)),
                                      ("four", np.int8(4))]
    path = saved(model(nodes, TensorProto.INT8, constants, {"o": TensorProto.INT8}), tmp_path)
    onnxruntime.InferenceSession(str(path)).run(None, {"x": integer_input(np.int8)})
    with pytest.raises(ValueError) as refusal:
        converted(path)
    assert str(refusal.value) == (
        "Node o: Div reads its input j, integers of a model input that carry no scale, joined with the integers q "
        "that QuantizeLinear q gives a scale and zero point; only layers that move or join such integers may read "
        "them once they carry a scale and zero point")


# Each: the uint8 model input x's shape, a reading of x with a pair by a node whose name is not its
# output's, the constants it reads, and how the line names it.
NAMED_READERS = {
    "a QGemm reading x as B, a pair per column": (
        [8, 4], helper.make_node("QGemm", ["a", "a_scale", "a_zero", "x", "c_scale", "c_zero", "", "y_scale", "y_zero"],
                                 ["y"], name="qgemm", domain="com.microsoft"),
        [("a", np.full([1, 8], 130, np.uint8)), ("c_scale", np.float32([0.01, 0.02, 0.03, 0.04])),
         ("c_zero", np.uint8([120, 128, 130, 125]))] + pair("a", 0.02, 128, np.uint8) + pair("y", 0.5, 128, np.uint8),
        "QGemm qgemm (output y)"),
    "a DequantizeLinear": (SHAPE, helper.make_node("DequantizeLinear", ["x", "s", "z"], ["y"], name="dq"),
                           read_pair(np.uint8), "DequantizeLinear dq (output y)"),
}


@pytest.mark.parametrize("reader", NAMED_READERS)
def test_a_refused_reader_of_integers_a_node_reads_with_a_pair_names_that_node(reader, tmp_path):
    """x -> the reading -> y, and x -> Add of 1 -> o: the line names the reading by its node's own name."""
    shape, reading, constants, said = NAMED_READERS[reader]
    y_type = TensorProto.UINT8 if reading.op_type == "QGemm" else TensorProto.FLOAT
    graph = helper.make_graph([reading, node("Add", ["x", "one"], "o")], "g",
                              [helper.make_tensor_value_info("x", TensorProto.UINT8, shape)],
                              [helper.make_tensor_value_info("y", y_type, None),
                               helper.make_tensor_value_info("o", TensorProto.UINT8, None)],
                              [numpy_helper.from_array(np.asarray(v), name)
                               for name, v in constants + [("one", np.uint8(1))]])
    path = saved(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14),
                                                         helper.make_opsetid("com.microsoft", 1)]), tmp_path)
    onnxruntime.InferenceSession(str(path)).run(None, {"x": np.full(shape, 200, np.uint8)})
    with pytest.raises(ValueError) as refusal:
        converted(path)
    assert str(refusal.value) == (
        "Node o: Add reads its input x, integers of a model input that carry no scale, which %s reads with a scale "
        "and zero point; only layers that move or join such integers may read them once they carry a scale and zero "
        "point" % said)


def read_with_scales_along_its_channels_and_moved(move, reader_first):
    """uint8 x read by a DequantizeLinear with a scale per channel -> y, and moved by `move` -> o."""
    read = node("DequantizeLinear", ["x", "s", "z"], "y", axis=1)
    constants = [("s", np.float32([0.02, 0.03])), ("z", np.uint8([128, 120]))]
    return model([read, move] if reader_first else [move, read], TensorProto.UINT8, constants,
                 {"o": TensorProto.UINT8, "y": TensorProto.FLOAT})


@pytest.mark.parametrize("reader_first", [False, True], ids=["moved first", "read first"])
def test_moves_of_a_model_input_read_with_scales_along_its_channels_are_refused_naming_them(reader_first, tmp_path):
    """The Flatten puts the channels' integers along one axis with the rows and columns."""
    path = saved(read_with_scales_along_its_channels_and_moved(node("Flatten", ["x"], "o"), reader_first), tmp_path)
    with pytest.raises(ValueError) as refusal:
        converted(path)
    assert str(refusal.value) == ("Node o: it moves x, integers of a model input that a reading gives 2 scales along "
                                  "an axis; only a layer that leaves each integer where it is may move them then")


@pytest.mark.parametrize("reader_first", [False, True], ids=["moved first", "read first"])
def test_a_transpose_keeping_the_channels_of_a_model_input_read_with_their_scales(reader_first, tmp_path):
    """The Transpose swaps the rows and columns: its integers carry the channels' scales."""
    move = node("Transpose", ["x"], "o", perm=[0, 1, 3, 2])
    assert_onnxruntimes_numbers(read_with_scales_along_its_channels_and_moved(move, reader_first),
                                integer_input(np.uint8), tmp_path)
