"""String values (an initializer, a Constant, a Cast of a known value to strings) have no place in a
KFM file. One that a node or a model output reads is refused at its node in one line; one that
nothing reads is dropped, and the model converts to onnxruntime's numbers."""
import numpy as np
import pytest
from onnx import TensorProto, helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model, run_command

LABELS = helper.make_tensor("labels", TensorProto.STRING, [3], [b"cat", b"dog", b""])


def beside_a_relu(nodes=(), initializers=(), strings=(), outputs=()):
    """x [1, 3, 4, 4] through a Relu to y, with `nodes`, the arrays `initializers` and the string
    tensors `strings`; `outputs` are given out after y."""
    onnx_model = model([helper.make_node("Relu", ["x"], ["y"])] + list(nodes), [1, 3, 4, 4], initializers)
    onnx_model.graph.initializer.extend(strings)
    onnx_model.graph.output.extend(helper.make_tensor_value_info(name, TensorProto.STRING, None) for name in outputs)
    return onnx_model


def string_constant(output="labels"):
    return helper.make_node("Constant", [], [output], value=LABELS)


def cast_to_strings(output="labels"):
    return helper.make_node("Cast", ["k"], [output], to=TensorProto.STRING)


KNOWN = [("k", np.array([1.5, -2], np.float32))]


@pytest.mark.parametrize("onnx_model", [
    beside_a_relu(strings=[LABELS]),
    beside_a_relu([string_constant()]),
    beside_a_relu([cast_to_strings()], KNOWN),
], ids=["initializer", "Constant", "Cast"])
def test_strings_that_nothing_reads_are_dropped(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


@pytest.mark.parametrize("onnx_model", [
    beside_a_relu([helper.make_node("Identity", ["labels"], ["named"])], strings=[LABELS]),
    beside_a_relu(strings=[LABELS], outputs=["labels"]),
    beside_a_relu([string_constant(), helper.make_node("Identity", ["labels"], ["named"])]),
    beside_a_relu([string_constant()], outputs=["labels"]),
    beside_a_relu([cast_to_strings(), helper.make_node("Identity", ["labels"], ["named"])], KNOWN),
], ids=["initializer read by a node", "initializer given out", "Constant read by a node", "Constant given out",
        "Cast read by a node"])
def test_strings_that_something_reads_are_refused_at_their_node(onnx_model, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: ValueError: Node labels holds object data, which a KFM file cannot store\n"
