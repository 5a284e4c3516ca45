"""A tensor ONNX holds without dimensions stays a scalar through the nodes that pass it on (Identity,
Cast), and only there: a Gather by it drops the axis and an Unsqueeze at 0 makes it a vector of one,
while a reshape or unsqueeze of it has the rank it gives. Each model computes onnxruntime's numbers
once converted, in the layers listed."""
import numpy as np
import pytest
from onnx import helper, numpy_helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model
from zorvane_kfm.kfm_reader import KFMImporter


def node(op_type, inputs, output, **attributes):
    return helper.make_node(op_type, inputs, [output], **attributes)


def scalar_constant(output, value):
    return node("Constant", [], output, value=numpy_helper.from_array(np.array(value)))


INDEX = ("i", np.array(1, np.int64))
ONE = ("c", np.array(2.5, np.float32))
AXIS_0 = ("a", np.array([0], np.int64))
GATHERED_ROW = [("x", "external", [2, 3]), ("y_slice", "slice", [1, 3]), ("y", "reshape", [3])]

# name: (nodes, input shape, initializers, layers of the file as name, op and shape)
CASES = {
    "gather by a scalar index through an Identity": (
        [node("Identity", ["i"], "j"), node("Gather", ["x", "j"], "y", axis=0)], [2, 3], [INDEX], GATHERED_ROW),
    "gather by a scalar index through two Identities": (
        [node("Identity", ["i"], "j"), node("Identity", ["j"], "k"), node("Gather", ["x", "k"], "y", axis=0)],
        [2, 3], [INDEX], GATHERED_ROW),
    "gather by a scalar Constant through an Identity": (
        [scalar_constant("i", 1), node("Identity", ["i"], "j"), node("Gather", ["x", "j"], "y", axis=0)], [2, 3], [],
        GATHERED_ROW),
    "gather by a scalar index through a Cast and an Identity": (
        [node("Cast", ["i"], "j", to=7), node("Identity", ["j"], "k"), node("Gather", ["x", "k"], "y", axis=0)],
        [2, 3], [("i", np.array(1, np.int32))], GATHERED_ROW),
    "gather on axis 1 by a scalar index through an Identity": (
        [node("Identity", ["i"], "j"), node("Gather", ["x", "j"], "y", axis=1)], [2, 3], [INDEX],
        [("x", "external", [2, 3]), ("y_slice", "slice", [2, 1]), ("y", "reshape", [2])]),
    "unsqueeze at 0 of a scalar through an Identity, then add": (
        [node("Identity", ["c"], "j"), node("Unsqueeze", ["j", "a"], "u"), node("Add", ["u", "x"], "y")], [3],
        [ONE, AXIS_0], [("x", "external", [3]), ("u", "constant", [1]), ("y", "add", [3])]),
    "unsqueeze at 0 twice of a scalar, then add": (
        [node("Unsqueeze", ["c", "a"], "u"), node("Unsqueeze", ["u", "a"], "v"), node("Add", ["v", "x"], "y")], [3],
        [ONE, AXIS_0], [("x", "external", [3]), ("v", "constant", [1, 1]), ("y", "add", [1, 3])]),
    "gather by a scalar index reshaped to [1]": (
        [node("Reshape", ["i", "s"], "j"), node("Gather", ["x", "j"], "y", axis=0)], [2, 3],
        [INDEX, ("s", np.array([1], np.int64))], [("x", "external", [2, 3]), ("y", "slice", [1, 3])]),
}


def layers(path):
    return [(name, record["op"], list(record["output_shape"])) for name, record in KFMImporter(str(path)).run().nodes(data=True)]


@pytest.mark.parametrize("name", CASES)
def test_scalars_keep_their_rank_as_onnxruntime_gives_it(name, tmp_path, capsys):
    nodes, shape, initializers, expected_layers = CASES[name]
    assert_converts_to_onnxruntimes_numbers(model(nodes, shape, initializers), tmp_path, capsys)
    assert layers(tmp_path / "model.kfm") == expected_layers
