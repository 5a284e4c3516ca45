"""String values (an initializer, a Constant, a Cast of a known value to strings) have no place in a
KFM file. One that leads to a model output is refused at its node in one line; one that nothing
reads, or only nodes whose results nothing reads, is dropped with those nodes, and the model converts
to onnxruntime's numbers."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model, run_command

LABELS = helper.make_tensor("labels", TensorProto.STRING, [3], [b"cat", b"dog", b""])


def beside_a_relu(nodes=(), initializers=(), strings=(), outputs=(), float_outputs=()):
    """x [1, 3, 4, 4] through a Relu to y, with `nodes`, the arrays `initializers` and the string
    tensors `strings`; `outputs` (strings) and `float_outputs` are given out after y."""
    onnx_model = model([helper.make_node("Relu", ["x"], ["y"])] + list(nodes), [1, 3, 4, 4], initializers)
    onnx_model.graph.initializer.extend(strings)
    onnx_model.graph.output.extend(helper.make_tensor_value_info(name, TensorProto.STRING, None) for name in outputs)
    onnx_model.graph.output.extend(helper.make_tensor_value_info(name, TensorProto.FLOAT, None)
                                   for name in float_outputs)
    return onnx_model


def string_constant(output="labels"):
    return helper.make_node("Constant", [], [output], value=LABELS)


def cast_to_strings(output="labels"):
    return helper.make_node("Cast", ["k"], [output], to=TensorProto.STRING)


KNOWN = [("k", np.array([1.5, -2], np.float32))]
NUMBERS = helper.make_tensor("labels", TensorProto.STRING, [4], [b"1.5", b"-2", b"0", b"3"])


def identity(source="labels", output="named"):
    return helper.make_node("Identity", [source], [output])


def added_to_y(output="sum"):
    """The strings of NUMBERS read as floats and added to y, which a model output reads too."""
    return [helper.make_node("Cast", ["labels"], ["numbers"], to=TensorProto.FLOAT),
            helper.make_node("Add", ["y", "numbers"], [output])]


@pytest.mark.parametrize("onnx_model", [
    beside_a_relu(strings=[LABELS]),
    beside_a_relu([string_constant()]),
    beside_a_relu([cast_to_strings()], KNOWN),
    # read only by nodes whose results nothing reads, however far they go
    beside_a_relu([identity()], strings=[LABELS]),
    beside_a_relu([string_constant(), identity()]),
    beside_a_relu([cast_to_strings(), identity()], KNOWN),
    beside_a_relu([identity(), identity("named", "renamed")], strings=[LABELS]),
    beside_a_relu(added_to_y(), strings=[NUMBERS]),
], ids=["initializer", "Constant", "Cast", "initializer read by a dead node", "Constant read by a dead node",
        "Cast read by a dead node", "initializer read by two dead nodes in a row",
        "initializer read by dead nodes that also read live data"])
def test_strings_that_nothing_reads_are_dropped(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


@pytest.mark.parametrize("onnx_model", [
    beside_a_relu([identity()], strings=[LABELS], outputs=["named"]),
    beside_a_relu(strings=[LABELS], outputs=["labels"]),
    beside_a_relu([string_constant(), identity()], outputs=["named"]),
    beside_a_relu([string_constant()], outputs=["labels"]),
    beside_a_relu([cast_to_strings(), identity()], KNOWN, outputs=["named"]),
    beside_a_relu([identity(), identity("named", "renamed")], strings=[LABELS], outputs=["renamed"]),
    beside_a_relu([identity(), identity("named", "renamed")], strings=[LABELS], outputs=["named"]),
    beside_a_relu(added_to_y(), strings=[NUMBERS], float_outputs=["sum"]),
], ids=["initializer read by a node given out", "initializer given out", "Constant read by a node given out",
        "Constant given out", "Cast read by a node given out", "initializer given out two nodes on",
        "initializer given out one node on, read further by a dead node",
        "initializer read by a node given out beside live data"])
def test_strings_that_lead_to_an_output_are_refused_at_their_node(onnx_model, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: Node labels holds string data, which a KFM file cannot store\n"

