"""A model whose node list is out of order (onnxruntime sorts the nodes it runs) converts to one file
however the list is shuffled, the file of its list in order where its tensors are numbered in the
order it computes them, and to onnxruntime's numbers: uint8 and int8 model inputs spanning their
type's ends read directly by a DequantizeLinear and through a MaxPool that a QLinearSigmoid and a
DequantizeLinear read with two other pairs, and float branches joined. Two nodes the converter
refuses give one line whatever the list."""
import random

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from node_lists import in_order, listed
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_quantized_model_inputs import ONE_STEP, SHAPE, integer_model, node, outputs_off_by, pair
from test_onnx_raw_integer_pairs import read_with_several_scales

SHUFFLES = 6


def out_of_order(onnx_model):
    """The model listed in SHUFFLES orders, each with some node before a node that makes its input."""
    pick, models = random.Random(11), []
    while len(models) < SHUFFLES:
        nodes = list(onnx_model.graph.node)
        pick.shuffle(nodes)
        if not in_order(nodes):
            models.append(listed(onnx_model, nodes))
    return models


def file_of(onnx_model, folder):
    """The KFM bytes of the model saved as model.onnx in `folder` (the file's name is in its bytes)."""
    folder.mkdir()
    path = folder / "model.onnx"
    onnx.save(onnx_model, str(path))
    return converted(path, input_format="none")[0]


def read_twice(zero_type):
    """x read by a DequantizeLinear (t1) and through a padded MaxPool (t2) that a QLinearSigmoid (t3, read
    by t4) and a DequantizeLinear (t5) read with two other pairs."""
    kind = TensorProto.UINT8 if zero_type == np.uint8 else TensorProto.INT8
    middle = 128 if zero_type == np.uint8 else 0
    nodes = [node("DequantizeLinear", ["x", "a_scale", "a_zero"], "t1"),
             node("MaxPool", ["x"], "t2", kernel_shape=[2, 2], pads=[1, 1, 1, 1]),
             node("QLinearSigmoid", ["t2", "b_scale", "b_zero", "s_scale", "s_zero"], "t3"),
             node("DequantizeLinear", ["t3", "s_scale", "s_zero"], "t4"),
             node("DequantizeLinear", ["t2", "c_scale", "c_zero"], "t5")]
    constants = pair("a", 0.03, middle - 10, zero_type) + pair("b", 0.05, middle + 7, zero_type) + \
        pair("c", 0.02, middle - 3, zero_type) + pair("s", 1 / 256, 0 if zero_type == np.uint8 else -128, zero_type)
    onnx_model = integer_model(nodes, {"x": kind}, constants)
    onnx_model.opset_import[0].version = 14
    return onnx_model


def branches():
    """A Conv (t1) read by a Relu (t2) and a Sigmoid (t3), joined by an Add (t4)."""
    weights = np.random.default_rng(5).standard_normal([4, 3, 1, 1]).astype(np.float32)
    nodes = [helper.make_node("Conv", ["x", "w"], ["t1"]), helper.make_node("Relu", ["t1"], ["t2"]),
             helper.make_node("Sigmoid", ["t1"], ["t3"]), helper.make_node("Add", ["t2", "t3"], ["t4"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("t4", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(weights, "w")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 14)])


def at_the_ends(zero_type):
    """Integers of x's shape spanning the type, its least and greatest among them."""
    info = np.iinfo(zero_type)
    x = np.random.default_rng(3).integers(info.min, int(info.max) + 1, SHAPE).astype(zero_type)
    x.flat[:4] = [info.min, info.max, info.max, info.min]
    return x


MODELS = [pytest.param(read_twice(np.uint8), id="uint8 read directly and through a MaxPool with two pairs"),
          pytest.param(read_with_several_scales("a Pad read with two other pairs too", several_first=True),
                       id="uint8 padded, read with two scales and with two pairs"),
          pytest.param(read_twice(np.int8), id="int8 read directly and through a MaxPool with two pairs"),
          pytest.param(branches(), id="float branches joined")]


@pytest.mark.parametrize("onnx_model", MODELS)
def test_lists_out_of_order_give_the_file_of_the_list_in_order(onnx_model, tmp_path):
    in_list_order = file_of(onnx_model, tmp_path / "listed")
    for number, shuffled in enumerate(out_of_order(onnx_model)):
        assert file_of(shuffled, tmp_path / str(number)) == in_list_order, [n.output[0] for n in shuffled.graph.node]


@pytest.mark.parametrize("zero_type", [np.uint8, np.int8])
def test_integers_at_their_ends_read_with_two_pairs_give_onnxruntimes_numbers(zero_type, tmp_path):
    for number, shuffled in enumerate(out_of_order(read_twice(zero_type))[:2]):
        folder = tmp_path / str(number)
        folder.mkdir()
        steps = outputs_off_by(shuffled, {"x": at_the_ends(zero_type)}, folder)
        assert max(steps.values()) <= ONE_STEP, steps


def test_float_branches_out_of_order_give_onnxruntimes_numbers(tmp_path):
    shuffled = out_of_order(branches())[0]
    path = tmp_path / "model.onnx"
    onnx.save(shuffled, str(path))
    x = np.random.default_rng(2).uniform(-4, 4, [1, 3, 4, 4]).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path, input_format="none")
    actual = evaluate(kfm_bytes, {"x": as_written(graph, "x", x)})["t4"]
    np.testing.assert_allclose(actual, as_written(graph, "t4", expected), rtol=1e-5, atol=1e-5)


def two_refused():
    """A Mod of x (t1, its dividend computed at run time) and a reflecting Pad (t2) read by a Relu (t3)."""
    nodes = [helper.make_node("Mod", ["x", "d"], ["t1"], fmod=1), helper.make_node("Pad", ["x", "p"], ["t2"],
                                                                                   mode="reflect"),
             helper.make_node("Relu", ["t2"], ["t3"])]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 5, 4])],
                              [helper.make_tensor_value_info("t3", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.float32(1.5), "d"),
                               numpy_helper.from_array(np.int64([0, 0, 0, 1, 0, 0, 1, 0]), "p")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def test_two_refused_nodes_give_one_line_whatever_the_list(tmp_path, capsys):
    lines = set()
    for number, onnx_model in enumerate([two_refused()] + out_of_order(two_refused())):
        path = tmp_path / ("%d.onnx" % number)
        onnx.save(onnx_model, str(path))
        assert convert.run_command([str(path), str(tmp_path / "model.kfm"), "--input-format", "none"]) == 1
        lines.add(capsys.readouterr().err.strip().replace(str(path), "MODEL"))
    assert len(lines) == 1, lines
