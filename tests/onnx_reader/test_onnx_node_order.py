"""One model, one outcome in every valid order of its node list (each node after the nodes that make
its inputs): the same import graph (nodes, records, the names of the layers the reader makes, edges)
or the same refusal line, and, where it converts, the reference's numbers."""
import itertools

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from node_lists import in_order, layers_digest, listed
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

# A difference of one step of the output's scale, and rounding.
ONE_STEP = 1 + 1e-3
TO_NHWC = [0, 2, 3, 1]


def node(op, inputs, output, domain="", **attributes):
    return helper.make_node(op, inputs, [output], domain=domain or None, **attributes)


def qgemm(inputs, output):
    return node("QGemm", inputs, output, domain="com.microsoft")


def raw_model(x_shape, nodes, outputs, constants, opset=13, inputs=()):
    """A model of the uint8 input x (and float `inputs`: name -> shape) whose float outputs are `outputs`."""
    given = [helper.make_tensor_value_info("x", TensorProto.UINT8, x_shape)]
    given += [helper.make_tensor_value_info(name, TensorProto.FLOAT, shape) for name, shape in inputs]
    graph = helper.make_graph(nodes, "g", given,
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", opset),
                                                   helper.make_opsetid("com.microsoft", 1)])


def pair(prefix, scale, zero):
    return [(prefix + "_scale", np.float32(scale)), (prefix + "_zero", np.asarray(zero, np.uint8))]


def every_valid_order(onnx_model):
    """The model listed in each order that keeps every node after the nodes making its inputs."""
    nodes = list(onnx_model.graph.node)
    return [listed(onnx_model, order) for order in itertools.permutations(nodes) if in_order(order)]


def converted(onnx_model, folder):
    """The KFM bytes and the import graph of the model saved in `folder`."""
    folder.mkdir(parents=True)
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path))
    graph, inputs, outputs = convert.import_model(str(path), {})
    return ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="model").run(), graph


def outcome(onnx_model, folder):
    """("file", what the import graph holds but its order) or ("refused", the line)."""
    try:
        return "file", layers_digest(converted(onnx_model, folder)[1])
    except ValueError as error:
        return "refused", str(error)


def outcomes(onnx_model, tmp_path):
    models = every_valid_order(onnx_model)
    assert len(models) > 1
    return {outcome(model, tmp_path / str(number)) for number, model in enumerate(models)}


def as_held(graph, name, array):
    """An ONNX array in the layout the file holds tensor `name` in: channels-last where turned."""
    record = graph.nodes[name]
    turned = list(record["output_shape"]) != list(array.shape) or record["format"] == "nhwc"
    return array.transpose(TO_NHWC) if array.ndim == 4 and turned else array


def off_by(onnx_model, feeds, steps, folder):
    """Each output's largest difference from the reference's, in steps of its scale."""
    session = reference_session(onnx_model)
    expected = dict(zip([output.name for output in session.get_outputs()], session.run(None, feeds)))
    kfm_bytes, graph = converted(onnx_model, folder)
    actual = evaluate(kfm_bytes, {name: as_held(graph, name, value) for name, value in feeds.items()})
    off = {}
    for name, value in expected.items():
        value = as_held(graph, name, value)
        assert actual[name].shape == value.shape, name
        off[name] = float(np.abs(actual[name].astype(np.float64) - value).max()) / steps[name]
    return off


# Integers of the uint8 model input x moved (to m) and joined by Concat nodes with QuantizeLinear
# outputs of f: the nodes, the float outputs and the integer outputs.
JOINED = {
    "a MaxPool read by a DequantizeLinear of its own too": (
        [node("MaxPool", ["x"], "m", kernel_shape=[1, 1]), node("QuantizeLinear", ["f", "q_scale", "q_zero"], "q"),
         node("Concat", ["m", "q"], "k", axis=1), node("DequantizeLinear", ["k", "b_scale", "b_zero"], "y"),
         node("DequantizeLinear", ["m", "a_scale", "a_zero"], "y1")], ["y", "y1"], []),
    "an Identity joined with two pairs": (
        [node("Identity", ["x"], "m"), node("QuantizeLinear", ["f", "q_scale", "q_zero"], "q"),
         node("QuantizeLinear", ["f", "c_scale", "c_zero"], "q2"), node("Concat", ["m", "q"], "k", axis=1),
         node("Concat", ["m", "q2"], "k2", axis=1)], [], ["k", "k2"]),
    "an Identity joined with two pairs, each read": (
        [node("Identity", ["x"], "m"), node("QuantizeLinear", ["f", "q_scale", "q_zero"], "q"),
         node("QuantizeLinear", ["f", "c_scale", "c_zero"], "q2"), node("Concat", ["m", "q"], "k", axis=1),
         node("Concat", ["m", "q2"], "k2", axis=1), node("DequantizeLinear", ["k", "b_scale", "b_zero"], "y"),
         node("DequantizeLinear", ["k2", "b_scale", "b_zero"], "y2")], ["y", "y2"], []),
}


def joined_model(case):
    nodes, outputs, integer_outputs = JOINED[case]
    constants = pair("q", 0.05, 128) + pair("c", 0.02, 110) + pair("a", 0.01, 120) + pair("b", 0.03, 100)
    onnx_model = raw_model([1, 2, 4, 4], nodes, outputs, constants, inputs=[("f", [1, 2, 4, 4])])
    onnx_model.graph.output.extend(helper.make_tensor_value_info(name, TensorProto.UINT8, None)
                                   for name in integer_outputs)
    return onnx_model


def b_read_per_column(readers, moved):
    """uint8 x [3, 4] -> Transpose -> t [4, 3] (or x [4, 3] itself where not `moved`), read as B with a
    scale and zero point per column by each of `readers` (QLinearMatMul or QGemm), each result read by
    a DequantizeLinear of pair y."""
    nodes = [node("Transpose", ["x"], "t", perm=[1, 0])] if moved else []
    constants = pair("y", 0.5, 128) + [("a", np.random.default_rng(1).integers(0, 256, [2, 4]).astype(np.uint8))]
    constants += pair("a", 0.02, 120)
    for number, op in enumerate(readers):
        scale, zero = "c%d_scale" % number, "c%d_zero" % number
        constants += [(scale, np.float32([0.01, 0.02, 0.03]) * (number + 1)),
                      (zero, np.uint8([120, 128, 130]) + number)]
        operands = ["a", "a_scale", "a_zero", "t" if moved else "x", scale, zero]
        if op == "QGemm":
            nodes.append(qgemm(operands + ["", "y_scale", "y_zero"], "r%d" % number))
        else:
            nodes.append(node("QLinearMatMul", operands + ["y_scale", "y_zero"], "r%d" % number))
        nodes.append(node("DequantizeLinear", ["r%d" % number, "y_scale", "y_zero"], "y%d" % number))
    outputs = ["y%d" % number for number in range(len(readers))]
    return raw_model([3, 4] if moved else [4, 3], nodes, outputs, constants)


@pytest.mark.parametrize("case", JOINED)
def test_raw_integers_joined_with_quantized_ones_take_one_pair_in_every_order(case, tmp_path):
    onnx_model = joined_model(case)
    assert len(outcomes(onnx_model, tmp_path / "orders")) == 1
    rng = np.random.default_rng(5)
    feeds = {"x": rng.integers(0, 256, [1, 2, 4, 4]).astype(np.uint8),
             "f": rng.uniform(-6, 6, [1, 2, 4, 4]).astype(np.float32)}
    floats, integers = JOINED[case][1:]
    off = off_by(onnx_model, feeds, dict({"y": 0.03, "y1": 0.01, "y2": 0.03}, **dict.fromkeys(integers, 1)),
                 tmp_path / "numbers")
    assert all(off[name] <= ONE_STEP for name in floats), off
    assert all(off[name] == 0 for name in integers), off


@pytest.mark.parametrize("moved", [True, False], ids=["transposed", "as given"])
@pytest.mark.parametrize("readers", [("QLinearMatMul", "QLinearMatMul"), ("QGemm", "QGemm"),
                                     ("QLinearMatMul", "QGemm")], ids=" and ".join)
def test_raw_integers_read_per_column_by_several_products_give_one_outcome_in_every_order(readers, moved,
                                                                                         tmp_path):
    onnx_model = b_read_per_column(readers, moved)
    found = outcomes(onnx_model, tmp_path / "orders")
    assert len(found) == 1, found
    if next(iter(found))[0] == "refused":
        return
    x = np.random.default_rng(2).integers(0, 256, [3, 4] if moved else [4, 3]).astype(np.uint8)
    steps = {"y%d" % number: 0.5 for number in range(len(readers))}
    assert max(off_by(onnx_model, {"x": x}, steps, tmp_path / "numbers").values()) <= ONE_STEP


# Two nodes the reader refuses, independent of each other, each named the same in every order.
TWO_REFUSED = {
    "two Cast nodes of raw integers read with a pair after them": [
        node("Cast", ["x"], "c1", to=TensorProto.FLOAT), node("Cast", ["x"], "c2", to=TensorProto.FLOAT),
        node("QuantizeLinear", ["c1", "a_scale", "a_zero"], "q1"),
        node("QuantizeLinear", ["c2", "a_scale", "a_zero"], "q2"),
        node("DequantizeLinear", ["q1", "a_scale", "a_zero"], "y1"),
        node("DequantizeLinear", ["q2", "a_scale", "a_zero"], "y2"),
        node("DequantizeLinear", ["x", "a_scale", "a_zero"], "y3")],
    "two Add nodes of raw integers read with a pair after them": [
        node("Add", ["x", "one"], "s1"), node("Add", ["x", "one"], "s2"),
        node("DequantizeLinear", ["s1", "a_scale", "a_zero"], "y1"),
        node("DequantizeLinear", ["s2", "b_scale", "b_zero"], "y2")],
}


@pytest.mark.parametrize("case", TWO_REFUSED)
def test_two_refused_nodes_give_one_line_in_every_order(case, tmp_path):
    nodes = TWO_REFUSED[case]
    outputs = [made.output[0] for made in nodes if made.op_type == "DequantizeLinear"]
    constants = pair("a", 0.01, 128) + pair("b", 0.02, 100) + [("one", np.uint8([1]))]
    found = outcomes(raw_model([1, 2, 4, 4], nodes, outputs, constants), tmp_path)
    assert len(found) == 1, found
    assert next(iter(found))[0] == "refused"


def two_readings_of_a_joined_constant():
    """x -> Concat with a uint8 constant piece -> j, read by two DequantizeLinear nodes of the same pair
    -> y0 and y1: the layers made for the piece are named alike whichever reading comes first."""
    nodes = [node("Concat", ["x", "piece"], "j", axis=1),
             node("DequantizeLinear", ["j", "a_scale", "a_zero"], "y0"),
             node("DequantizeLinear", ["j", "a_scale", "a_zero"], "y1"),
             node("Relu", ["y0"], "z0"), node("Relu", ["y1"], "z1")]
    constants = pair("a", 0.01, 128) + [("piece", np.full([1, 1, 4, 4], 7, np.uint8))]
    return raw_model([1, 2, 4, 4], nodes, ["z0", "z1"], constants)


def test_layers_the_reader_makes_are_named_alike_in_every_order(tmp_path):
    onnx_model = two_readings_of_a_joined_constant()
    assert len(outcomes(onnx_model, tmp_path / "orders")) == 1
    feeds = {"x": np.random.default_rng(3).integers(0, 256, [1, 2, 4, 4]).astype(np.uint8)}
    assert max(off_by(onnx_model, feeds, {"z0": 0.01, "z1": 0.01}, tmp_path / "numbers").values()) <= ONE_STEP


def test_a_model_listed_in_order_keeps_its_layer_order(tmp_path):
    """The reader imports in one order whatever the list; the file's layers of independent branches
    follow the model's list."""
    nodes = [node("Relu", ["x"], "b"), node("Sigmoid", ["x"], "a"), node("Add", ["a", "b"], "y")]
    onnx_model = helper.make_model(helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)]), opset_imports=[helper.make_opsetid("", 13)])
    for number, order in enumerate([["b", "a", "y"], ["a", "b", "y"]]):
        reordered = listed(onnx_model, sorted(nodes, key=lambda made: order.index(made.output[0])))
        graph = converted(reordered, tmp_path / str(number))[1]
        layers = [name for name in graph.nodes if name in order]
        assert layers == order
