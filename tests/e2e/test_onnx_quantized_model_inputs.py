"""Integers given as a uint8 or int8 model input, read through layers that fold or move them,
against onnxruntime: a Pad folded into the QLinearConv that reads it, a Reshape or MaxPool read by a
QLinear operator, a Reshape read by a DequantizeLinear or joined by a QLinearConcat, each beside
another QLinear operator that reads the input itself with another pair, in every order of the nodes;
moves that two QLinear operators read with different pairs; and a raw model input joined by a Concat
with quantized integers, the result read by one DequantizeLinear. onnxruntime reads the integers
themselves with each reader's pair: every output of the file gives its numbers within one step of
the output's scale, a DequantizeLinear with a scale per channel through Identities too. Other moves
(or a Concat of nothing but raw integers) that a reader takes with several scales, or a negative
one, are refused naming the reader."""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_node_suite import channels_last
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted

# One step of the DequantizeLinear's scale, with room for the float error of computing it
ONE_STEP = 1 + 1e-3
SHAPE = [1, 2, 4, 4]
ELEMENT_TYPES = {np.uint8: TensorProto.UINT8, np.int8: TensorProto.INT8}
# The pair the folded or moved integers are read with, and the other one, for each element type
PAIRS = {np.uint8: ((0.01, 128), (0.02, 100)), np.int8: ((0.01, 0), (0.02, -28))}
# The outputs' pairs, of the input's element type: the chain's, and the direct reader's (a sigmoid's, in [0, 1])
OUTPUTS = {np.uint8: ((0.02, 128), (1 / 256, 0)), np.int8: ((0.02, 0), (1 / 256, -128))}


def node(op, inputs, output, **attributes):
    domain = "com.microsoft" if op in ("QLinearLeakyRelu", "QLinearSigmoid", "QLinearConcat") else ""
    return helper.make_node(op, inputs, [output], domain=domain, **attributes)


def pair(prefix, scale, zero, zero_type):
    return [(prefix + "_scale", np.float32(scale)), (prefix + "_zero", zero_type(zero))]


def integer_model(nodes, inputs, constants):
    """A model of `inputs` (name: element type) whose outputs are its DequantizeLinear nodes' results."""
    outputs = [n.output[0] for n in nodes if n.op_type == "DequantizeLinear"]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(name, kind, SHAPE) for name, kind in inputs.items()],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
                              [numpy_helper.from_array(np.asarray(v), name) for name, v in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13), helper.make_opsetid("com.microsoft", 1)])


def outputs_off_by(onnx_model, feeds, tmp_path):
    """For each output (a DequantizeLinear's), the file's largest difference from onnxruntime's, in
    steps of that DequantizeLinear's scale."""
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    expected = reference_session(str(path)).run(None, feeds)
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})
    initializers = {tensor.name: numpy_helper.to_array(tensor) for tensor in onnx_model.graph.initializer}
    steps = {}
    for name, reference in zip(outputs, expected):
        (last,) = [n for n in onnx_model.graph.node if n.output[0] == name]
        wanted = channels_last(reference, graph.nodes[name], lambda record: record["format"] == "nhwc")
        assert actual[name].shape == wanted.shape, name
        steps[name] = np.abs(actual[name] - wanted).max() / float(initializers[last.input[1]])
    return steps


def integer_input(zero_type, seed=3):
    info = np.iinfo(zero_type)
    return np.random.default_rng(seed).integers(info.min, int(info.max) + 1, SHAPE).astype(zero_type)


# ---------------------------------------------------------------- read through a fold or a move

# Each chain: its two nodes from the input x to the integers "r" a QLinear operator computes (or to
# y, read by a DequantizeLinear), and its constants.
def pad_into_conv(zero_type, read):
    weights = np.random.default_rng(5).integers(-100, 100, [2, 2, 3, 3]).astype(np.int8)
    nodes = [node("Pad", ["x", "pads", "read_zero"], "padded"),
             node("QLinearConv", ["padded", "read_scale", "read_zero", "w", "w_scale", "w_zero",
                                  "y_scale", "y_zero"], "r")]
    constants = [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1])), ("w", weights)] + pair("w", 0.004, 0, np.int8)
    return nodes, constants


def reshape_read(zero_type, read):
    nodes = [node("Reshape", ["x", "shape"], "moved"),
             node("QLinearLeakyRelu", ["moved", "read_scale", "read_zero", "y_scale", "y_zero"], "r", alpha=0.1)]
    return nodes, [("shape", np.int64([1, 4, 2, 4]))]


def reshape_dequantized(zero_type, read):
    nodes = [node("Reshape", ["x", "shape"], "moved"), node("DequantizeLinear", ["moved", "read_scale", "read_zero"], "y")]
    return nodes, [("shape", np.int64([1, 4, 2, 4]))]


def max_pool_read(zero_type, read):
    nodes = [node("MaxPool", ["x"], "moved", kernel_shape=[2, 2]),
             node("QLinearSigmoid", ["moved", "read_scale", "read_zero", "y_scale", "y_zero"], "r")]
    return nodes, []


def reshape_joined(zero_type, read):
    nodes = [node("Reshape", ["x", "shape"], "moved"),
             node("QLinearConcat", ["y_scale", "y_zero", "moved", "read_scale", "read_zero", "moved", "read_scale",
                                    "read_zero"], "r", axis=1)]
    return nodes, [("shape", np.int64([1, 4, 2, 4]))]


CHAINS = {"Pad folded into a QLinearConv": pad_into_conv, "Reshape read by a QLinearLeakyRelu": reshape_read,
          "MaxPool read by a QLinearSigmoid": max_pool_read, "Reshape read by a DequantizeLinear": reshape_dequantized,
          "Reshape joined by a QLinearConcat": reshape_joined}


def read_through(chain, zero_type, order):
    """The model input x, of `zero_type`, -> the chain, read with the first pair -> DequantizeLinear
    -> y; with a direct reader, x also -> QLinearSigmoid reading it with the other pair ->
    DequantizeLinear -> yd. `order` places the nodes: each entry is a chain node's index, or "direct"."""
    read, other = PAIRS[zero_type]
    moves, constants = CHAINS[chain](zero_type, read)
    direct = node("QLinearSigmoid", ["x", "other_scale", "other_zero", "d_scale", "d_zero"], "d")
    nodes = [direct if entry == "direct" else moves[entry] for entry in order]
    if moves[-1].op_type != "DequantizeLinear":
        nodes.append(node("DequantizeLinear", ["r", "y_scale", "y_zero"], "y"))
    if "direct" in order:
        nodes.append(node("DequantizeLinear", ["d", "d_scale", "d_zero"], "yd"))
    chain_output, direct_output = OUTPUTS[zero_type]
    constants += pair("read", *read, zero_type) + pair("other", *other, zero_type) + \
        pair("y", *chain_output, zero_type) + pair("d", *direct_output, zero_type)
    return integer_model(nodes, {"x": ELEMENT_TYPES[zero_type]}, constants)


# The chain alone, and with the direct reader before, between and after its two nodes
ORDERS = {"alone": (0, 1), "direct reader first": ("direct", 0, 1), "direct reader between": (0, "direct", 1),
          "direct reader last": (0, 1, "direct")}


@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("order", ORDERS.values(), ids=ORDERS.keys())
@pytest.mark.parametrize("chain", CHAINS)
def test_integers_of_a_model_input_read_through_a_fold_or_a_move(chain, order, zero_type, tmp_path):
    off = outputs_off_by(read_through(chain, zero_type, order), {"x": integer_input(zero_type)}, tmp_path)
    assert max(off.values()) <= ONE_STEP, off


def moves_read_twice(direct_between):
    """x -> Reshape read by a QLinearSigmoid with the first pair and by another with the other pair,
    each -> DequantizeLinear; with `direct_between`, x read directly with the other pair between them."""
    read, other = PAIRS[np.uint8]
    sigmoid = [node("QLinearSigmoid", ["x", "other_scale", "other_zero", "d_scale", "d_zero"], "d"),
               node("DequantizeLinear", ["d", "d_scale", "d_zero"], "yd")]
    nodes = [node("Reshape", ["x", "shape"], "moved"),
             node("QLinearSigmoid", ["moved", "read_scale", "read_zero", "d_scale", "d_zero"], "r"),
             node("DequantizeLinear", ["r", "d_scale", "d_zero"], "y"), *(sigmoid if direct_between else []),
             node("QLinearSigmoid", ["moved", "other_scale", "other_zero", "d_scale", "d_zero"], "r2"),
             node("DequantizeLinear", ["r2", "d_scale", "d_zero"], "y2")]
    constants = [("shape", np.int64([1, 4, 2, 4]))] + pair("read", *read, np.uint8) + \
        pair("other", *other, np.uint8) + pair("d", 1 / 256, 0, np.uint8)
    return integer_model(nodes, {"x": TensorProto.UINT8}, constants)


@pytest.mark.parametrize("direct_between", [False, True], ids=["moves read twice", "x read directly between"])
def test_moved_integers_of_a_model_input_two_operators_read_with_different_pairs(direct_between, tmp_path):
    off = outputs_off_by(moves_read_twice(direct_between), {"x": integer_input(np.uint8)}, tmp_path)
    assert max(off.values()) <= ONE_STEP, off


# ---------------------------------------------------------------- joined with quantized integers

def joined_with_quantized(raw_first, read_with, read_elsewhere):
    """The uint8 model input xu and QuantizeLinear(x) joined by a Concat along the channels, read by
    one DequantizeLinear with `read_with` -> y; with `read_elsewhere`, xu is also read by a
    QLinearSigmoid with (0.02, 100) ahead of the Concat or after it -> yd."""
    pieces = ["xu", "q"] if raw_first else ["q", "xu"]
    joined = [node("QuantizeLinear", ["x", "q_scale", "q_zero"], "q"), node("Concat", pieces, "j", axis=1),
              node("DequantizeLinear", ["j", "read_scale", "read_zero"], "y")]
    sigmoid = [node("QLinearSigmoid", ["xu", "other_scale", "other_zero", "d_scale", "d_zero"], "d"),
               node("DequantizeLinear", ["d", "d_scale", "d_zero"], "yd")]
    nodes = {None: joined, "ahead": sigmoid + joined, "after": joined + sigmoid}[read_elsewhere]
    constants = pair("q", 0.05, 128, np.uint8) + pair("read", *read_with, np.uint8) + \
        pair("other", 0.02, 100, np.uint8) + pair("d", 1 / 256, 0, np.uint8)
    return integer_model(nodes, {"x": TensorProto.FLOAT, "xu": TensorProto.UINT8}, constants)


READS = {"the quantized piece's pair": (0.05, 128), "another pair": (0.08, 90)}


@pytest.mark.parametrize("read_elsewhere", [None, "ahead", "after"], ids=["read once", "QLinearSigmoid ahead",
                                                                         "QLinearSigmoid after"])
@pytest.mark.parametrize("read_with", READS.values(), ids=READS.keys())
@pytest.mark.parametrize("raw_first", [True, False], ids=["raw piece first", "quantized piece first"])
def test_a_raw_model_input_joined_with_quantized_integers(raw_first, read_with, read_elsewhere, tmp_path):
    feeds = {"x": np.random.default_rng(7).uniform(-6, 6, SHAPE).astype(np.float32),
             "xu": integer_input(np.uint8)}
    off = outputs_off_by(joined_with_quantized(raw_first, read_with, read_elsewhere), feeds, tmp_path)
    assert max(off.values()) <= ONE_STEP, off


# ---------------------------------------------------------------- read along an axis through Identities

# Each: the nodes from the model input x to "moved", each channel's integers kept in that channel, and
# constants.
CHANNELS_KEPT = {
    "one Identity": ([node("Identity", ["x"], "moved")], []),
    "two Identities": ([node("Identity", ["x"], "once"), node("Identity", ["once"], "moved")], []),
    "Unsqueeze and Squeeze": ([node("Unsqueeze", ["x", "axis0"], "wide"), node("Squeeze", ["wide", "axis0"], "moved")],
                              [("axis0", np.int64([0]))]),
    # the maximum of each channel's integers is that of its values
    "MaxPool": ([node("MaxPool", ["x"], "moved", kernel_shape=[2, 2])], []),
}


@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("case", CHANNELS_KEPT)
def test_a_model_input_read_along_its_channels_through_layers_that_keep_them(case, zero_type, tmp_path):
    """x -> the case's nodes -> DequantizeLinear with a scale and zero point per channel."""
    nodes, constants = CHANNELS_KEPT[case]
    scales = np.float32([0.01, 0.03])
    reader = node("DequantizeLinear", ["moved", "read_scale", "read_zero"], "y", axis=1)
    zeros = np.asarray([PAIRS[zero_type][0][1], PAIRS[zero_type][1][1]], zero_type)
    path = tmp_path / "model.onnx"
    model = integer_model(nodes + [reader], {"x": ELEMENT_TYPES[zero_type]},
                          constants + [("read_scale", scales), ("read_zero", zeros)])
    onnx.save(model, str(path))
    feeds = {"x": integer_input(zero_type)}
    (expected,) = reference_session(str(path)).run(None, feeds)
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})["y"]
    wanted = channels_last(expected, graph.nodes["y"], lambda record: record["format"] == "nhwc")
    steps = np.abs(actual - wanted) / (scales.reshape(1, 1, 1, 2) if wanted is not expected else
                                       scales.reshape(1, 2, 1, 1))
    assert steps.max() <= ONE_STEP, steps.max()


# ---------------------------------------------------------------- moves the reading cannot follow

def dequantized(scales):
    """A DequantizeLinear reading "moved" along the channels with `scales` -> y."""
    zeros = np.int8([5] * len(scales))
    return [node("DequantizeLinear", ["moved", "read_scale", "read_zero"], "y", axis=1)], \
        [("read_scale", np.float32(scales)), ("read_zero", zeros)]


def multiplied_with_a_negative_scale():
    """A QLinearMatMul reading "moved" with scale -0.01 -> y, its integers dequantized -> out."""
    b = np.random.default_rng(9).integers(-50, 50, [4, 3]).astype(np.int8)
    nodes = [node("QLinearMatMul", ["moved", "read_scale", "read_zero", "b", "b_scale", "b_zero", "r_scale",
                                    "r_zero"], "y"),
             node("DequantizeLinear", ["y", "r_scale", "r_zero"], "out")]
    return nodes, [("b", b)] + pair("read", -0.01, 5, np.int8) + pair("b", 0.01, 0, np.int8) + \
        pair("r", 0.05, 0, np.int8)


SEVERAL_SCALES = "with several scales or through a Concat"
# Each: the nodes from the int8 model input x to "moved", its constants, the reader of "moved" (with
# its constants) and how the refusal names the reading.
UNFOLLOWED = {
    "Pad, two scales": ([node("Pad", ["x", "pads"], "moved")], [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))],
                        dequantized([0.01, 0.03]), SEVERAL_SCALES),
    "Split, two scales": ([helper.make_node("Split", ["x"], ["moved", "rest"], axis=3)], [], dequantized([0.01, 0.03]),
                          SEVERAL_SCALES),
    "Concat, two scales": ([node("Concat", ["x", "x"], "moved", axis=2)], [], dequantized([0.01, 0.03]), SEVERAL_SCALES),
}


# Each: the nodes from the int8 model input x to "moved", and their constants.
NEGATIVELY_READ = {
    "Identity": ([node("Identity", ["x"], "moved")], []),
    "Pad": ([node("Pad", ["x", "pads"], "moved")], [("pads", np.int64([0, 0, 1, 0, 0, 0, 1, 0]))]),
    "MaxPool": ([node("MaxPool", ["x"], "moved", kernel_shape=[2, 1])], []),
}


@pytest.mark.parametrize("case", NEGATIVELY_READ)
def test_raw_model_input_integers_moved_then_read_with_a_negative_scale(case, tmp_path):
    """int8 x -> the case's moves -> QLinearMatMul reading them with scale -0.01 -> DequantizeLinear."""
    moves, constants = NEGATIVELY_READ[case]
    reader, reader_constants = multiplied_with_a_negative_scale()
    model = integer_model(moves + reader, {"x": TensorProto.INT8}, constants + reader_constants)
    off = outputs_off_by(model, {"x": integer_input(np.int8)}, tmp_path)
    assert max(off.values()) <= ONE_STEP, off


@pytest.mark.parametrize("case", UNFOLLOWED)
def test_raw_model_input_integers_moved_where_the_reading_cannot_follow_are_refused(case, tmp_path):
    moves, constants, (reader, reader_constants), reading = UNFOLLOWED[case]
    model = integer_model(moves + reader, {"x": TensorProto.INT8}, constants + reader_constants)
    path = tmp_path / "model.onnx"
    onnx.save(model, str(path))
    onnxruntime.InferenceSession(str(path)).run(None, {"x": integer_input(np.int8)})
    with pytest.raises(ValueError) as refusal:
        converted(path)
    assert str(refusal.value) == ("Node y: cannot read moved, integers of no scale that moving or joining layers "
                                  "computed, " + reading)


# ---------------------------------------------------------------- which operators read them

def model_of(nodes, inputs, constants, outputs):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info(name, kind, SHAPE) for name, kind in inputs.items()],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
                              [numpy_helper.from_array(np.asarray(v), name) for name, v in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14), helper.make_opsetid("com.microsoft", 1)])


# The operators that may read integers of no scale: those that move or join them, and those that
# read them with a scale and zero point (Shape reads only their shape).
MAY_READ = {"Identity", "Cast", "Reshape", "Flatten", "Squeeze", "Unsqueeze", "Transpose", "MaxPool", "Pad", "Slice",
            "Split", "Gather", "Resize", "Expand", "Concat", "Shape", "DequantizeLinear", "QLinearConv",
            "QLinearMatMul", "QGemm", "QLinearAdd", "QLinearMul", "QLinearConcat", "QLinearAveragePool",
            "QLinearGlobalAveragePool", "QLinearLeakyRelu", "QLinearSigmoid"}
PIPELINE_STEPS = {"binary", "constants", "inputs", "nodes", "nxgraph", "unary", "unknown"}


def handled_operators():
    from zorvane_kfm.onnx_reader import ONNXImporter
    return {name[len("import_"):] for name in dir(ONNXImporter) if name.startswith("import_")} - PIPELINE_STEPS


def refusal(onnx_model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    with pytest.raises(ValueError) as refused:
        converted(path)
    return str(refused.value)


def reads_raw(reader, tensor="x"):
    return ("Node r: %s reads its input %s, integers of a model input that carry no scale, and DequantizeLinear y "
            "reads what it computes with a scale and zero point; only layers that move or join such integers may "
            "come before that reading" % (reader, tensor))


def test_every_operator_that_may_read_integers_of_no_scale_has_a_handler():
    assert MAY_READ <= handled_operators()


@pytest.mark.parametrize("op", sorted(handled_operators() - MAY_READ))
def test_every_other_reader_of_a_model_inputs_integers_read_with_a_pair_is_refused_naming_it(op, tmp_path):
    """uint8 x -> the operator -> DequantizeLinear: onnxruntime dequantizes what the operator computes
    from the integers themselves."""
    nodes = [helper.make_node(op, ["x", "x"], ["r"]), node("DequantizeLinear", ["r", "read_scale", "read_zero"], "y")]
    onnx_model = model_of(nodes, {"x": TensorProto.UINT8}, pair("read", 0.1, 128, np.uint8), ["y"])
    assert refusal(onnx_model, tmp_path) == reads_raw(op)


# Each: the nodes from the int8 model input x to "m", still integers of no scale, and their constants.
MOVED_THEN_READ = {
    "Transpose": ([node("Transpose", ["x"], "m", perm=[0, 1, 3, 2])], []),
    "Concat, Reshape": ([node("Concat", ["x", "x"], "j", axis=1), node("Reshape", ["j", "shape"], "m")],
                        [("shape", np.int64([1, 4, 4, 4]))]),
    "Expand": ([node("Expand", ["x", "shape"], "m")], [("shape", np.int64([2, 2, 4, 4]))]),
}


@pytest.mark.parametrize("moves", MOVED_THEN_READ)
@pytest.mark.parametrize("reader", ["Relu", "Sigmoid", "Add"])
def test_moved_integers_of_no_scale_are_refused_by_other_readers(moves, reader, tmp_path):
    """int8 x -> moves -> the reader (a Relu clamps the integers at 0 in onnxruntime, which no scale
    gives) -> DequantizeLinear."""
    nodes, constants = MOVED_THEN_READ[moves]
    onnx_model = integer_model(nodes + [node(reader, ["m"] * (2 if reader == "Add" else 1), "r"),
                                        node("DequantizeLinear", ["r", "read_scale", "read_zero"], "y")],
                               {"x": TensorProto.INT8}, constants + pair("read", 0.1, -3, np.int8))
    assert refusal(onnx_model, tmp_path) == reads_raw(reader, "m")


def test_a_reading_with_a_pair_after_integer_arithmetic_is_refused_by_the_arithmetic(tmp_path):
    """uint8 x -> Add(x, x) -> r -> Relu -> DequantizeLinear -> y."""
    nodes = [helper.make_node("Add", ["x", "x"], ["r"]), helper.make_node("Relu", ["r"], ["relu"]),
             node("DequantizeLinear", ["relu", "read_scale", "read_zero"], "y")]
    onnx_model = model_of(nodes, {"x": TensorProto.UINT8}, pair("read", 0.1, 128, np.uint8), ["y"])
    assert refusal(onnx_model, tmp_path) == reads_raw("Add")


def test_integer_arithmetic_that_no_pair_reads_gives_onnxruntimes_integers(tmp_path):
    """uint8 x (below 128: onnxruntime's sums wrap past 255, the file's do not) -> Add(x, x) ->
    Transpose -> r, a uint8 model output."""
    nodes = [helper.make_node("Add", ["x", "x"], ["sum"]), helper.make_node("Transpose", ["sum"], ["r"], perm=[0, 2, 3, 1])]
    onnx_model = model_of(nodes, {"x": TensorProto.UINT8}, [], [])
    onnx_model.graph.output.append(helper.make_tensor_value_info("r", TensorProto.UINT8, None))
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    feeds = {"x": integer_input(np.uint8) // 2}
    (expected,) = reference_session(str(path)).run(None, feeds)
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})["r"]
    np.testing.assert_array_equal(actual, as_written(graph, "r", expected))


CAST = helper.make_node("Cast", ["x"], ["r"], to=TensorProto.FLOAT)
DEQUANTIZED = node("DequantizeLinear", ["x", "read_scale", "read_zero"], "y")
TRANSPOSED_AND_DEQUANTIZED = [node("Transpose", ["x"], "t", perm=[0, 1, 3, 2]),
                              node("DequantizeLinear", ["t", "read_scale", "read_zero"], "y")]
# Each: the nodes beside the Cast of the uint8 model input x, and how the line says x's integers.
CASTS = {
    "no reading": ([], [], "that carry no scale, as float32"),
    # The file holds x with the reading's scale and zero point: x's integers carry them.
    "a DequantizeLinear reading them": (
        [DEQUANTIZED], pair("read", 0.1, 128, np.uint8),
        "which DequantizeLinear y reads with a scale and zero point, as float32; only layers that move or join such "
        "integers may read them once they carry a scale and zero point"),
    "a DequantizeLinear reading them through a Transpose": (
        TRANSPOSED_AND_DEQUANTIZED, pair("read", 0.1, 128, np.uint8),
        "which DequantizeLinear y reads with a scale and zero point, as float32; only layers that move or join such "
        "integers may read them once they carry a scale and zero point"),
}


@pytest.mark.parametrize("case", CASTS)
def test_a_cast_of_a_model_inputs_integers_to_another_type_is_refused_naming_it(tmp_path, case):
    beside, constants, said = CASTS[case]
    outputs = ["r"] + [n.output[0] for n in beside if n.op_type == "DequantizeLinear"]
    onnx_model = model_of([*beside, CAST], {"x": TensorProto.UINT8}, constants, outputs)
    assert refusal(onnx_model, tmp_path) == "Node r: Cast reads its input x, integers of a model input " + said


# ---------------------------------------------------------------- moved or joined, then read

def expanded(zero_type):
    """x -> Expand to [2, 2, 4, 4] -> DequantizeLinear -> y."""
    return integer_model([node("Expand", ["x", "shape"], "e"), node("DequantizeLinear", ["e", "read_scale", "read_zero"], "y")],
                         {"x": ELEMENT_TYPES[zero_type]}, [("shape", np.int64([2, 2, 4, 4]))] + pair("read", *PAIRS[zero_type][0], zero_type))


def joined_then_moved(zero_type, move):
    """x read directly by a DequantizeLinear with one pair -> yb; x joined to itself by a Concat, then
    `move` (or nothing), read by a DequantizeLinear with the other pair -> y."""
    read, other = PAIRS[zero_type]
    moves = {None: [node("Identity", ["j"], "m")], "Transpose": [node("Transpose", ["j"], "m", perm=[0, 1, 3, 2])],
             "Pad": [node("Pad", ["j", "pads"], "m")], "MaxPool": [node("MaxPool", ["j"], "m", kernel_shape=[2, 2])]}
    nodes = [node("DequantizeLinear", ["x", "other_scale", "other_zero"], "yb"), node("Concat", ["x", "x"], "j", axis=1),
             *moves[move], node("DequantizeLinear", ["m", "read_scale", "read_zero"], "y")]
    pads = [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))] if move == "Pad" else []
    return integer_model(nodes, {"x": ELEMENT_TYPES[zero_type]},
                         pads + pair("read", *read, zero_type) + pair("other", *other, zero_type))


def two_inputs_joined(zero_type):
    """x and x2 joined by a Concat -> DequantizeLinear -> y."""
    nodes = [node("Concat", ["x", "x2"], "j", axis=1), node("DequantizeLinear", ["j", "read_scale", "read_zero"], "y")]
    return integer_model(nodes, {"x": ELEMENT_TYPES[zero_type], "x2": ELEMENT_TYPES[zero_type]},
                         pair("read", *PAIRS[zero_type][0], zero_type))


def joined_with_constants(zero_type):
    """x joined with integer constants of its type by a Concat -> DequantizeLinear -> y."""
    nodes = [node("Concat", ["c", "x", "c"], "j", axis=2), node("DequantizeLinear", ["j", "read_scale", "read_zero"], "y")]
    return integer_model(nodes, {"x": ELEMENT_TYPES[zero_type]},
                         [("c", integer_input(zero_type, seed=11)[:, :, :1])] + pair("read", *PAIRS[zero_type][0], zero_type))


def joined_twice(zero_type):
    """x joined to itself, that joined with integer constants, read by a QLinearConcat with one pair
    (and a constant piece) -> DequantizeLinear -> y."""
    nodes = [node("Concat", ["x", "x"], "j", axis=1), node("Concat", ["j", "c"], "jj", axis=2),
             node("QLinearConcat", ["y_scale", "y_zero", "jj", "read_scale", "read_zero", "k", "read_scale",
                                    "read_zero"], "r", axis=3),
             node("DequantizeLinear", ["r", "y_scale", "y_zero"], "y")]
    constants = [("c", integer_input(zero_type, seed=11)[:, :, :1].repeat(2, axis=1)),
                 ("k", integer_input(zero_type, seed=12)[:, :, :, :1].repeat(2, axis=1).repeat(5, axis=2)[:, :, :5])]
    return integer_model(nodes, {"x": ELEMENT_TYPES[zero_type]}, constants + pair("read", *PAIRS[zero_type][0], zero_type) +
                         pair("y", *OUTPUTS[zero_type][0], zero_type))


def quantized_and_expanded(zero_type):
    """x of floats quantized, expanded -> e, read by a DequantizeLinear -> y2, and transposed, read by
    another with a different pair -> y: the moves are read again, Expand's ones with them."""
    read, other = PAIRS[zero_type]
    nodes = [node("QuantizeLinear", ["x", "read_scale", "read_zero"], "q"), node("Expand", ["q", "shape"], "e"),
             node("Transpose", ["e"], "t", perm=[0, 1, 3, 2]),
             node("DequantizeLinear", ["t", "other_scale", "other_zero"], "y"),
             node("DequantizeLinear", ["e", "read_scale", "read_zero"], "y2")]
    return integer_model(nodes, {"x": TensorProto.FLOAT}, [("shape", np.int64([2, 2, 4, 4]))] +
                         pair("read", *read, zero_type) + pair("other", *other, zero_type))


def model_feeds(onnx_model, zero_type):
    """Integers of `zero_type` for each integer input, floats in [-2, 2) for a float one."""
    return {i.name: np.random.default_rng(7).uniform(-2, 2, SHAPE).astype(np.float32)
            if i.type.tensor_type.elem_type == TensorProto.FLOAT else integer_input(zero_type, seed=3 + k)
            for k, i in enumerate(onnx_model.graph.input)}


JOINED_OR_MOVED = {"Expand": expanded, "joined twice, read by a QLinearConcat": joined_twice,
                   "quantized, expanded, read with two pairs": quantized_and_expanded, "joined to itself and read elsewhere": lambda t: joined_then_moved(t, None),
                   "joined, moved by a Transpose, read elsewhere": lambda t: joined_then_moved(t, "Transpose"),
                   "joined, moved by a Pad, read elsewhere": lambda t: joined_then_moved(t, "Pad"),
                   "joined, moved by a MaxPool, read elsewhere": lambda t: joined_then_moved(t, "MaxPool"),
                   "two model inputs joined": two_inputs_joined, "joined with constants": joined_with_constants}


@pytest.mark.parametrize("zero_type", ELEMENT_TYPES, ids=lambda t: t.__name__)
@pytest.mark.parametrize("case", JOINED_OR_MOVED)
def test_integers_expanded_or_joined_then_read_give_onnxruntimes_numbers(case, zero_type, tmp_path):
    onnx_model = JOINED_OR_MOVED[case](zero_type)
    off = outputs_off_by(onnx_model, model_feeds(onnx_model, zero_type), tmp_path)
    assert max(off.values()) <= ONE_STEP, off
