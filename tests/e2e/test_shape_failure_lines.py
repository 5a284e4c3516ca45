"""A shape check that fails in the NNEF or MMdnn reader ends the command in one line that says what
failed at the node, not only that it failed: the check's own text where it has one, the operands'
shapes where it carries none."""
import sys
from pathlib import Path

import numpy as np
import pytest

import convert

TESTS = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(TESTS / "nnef_reader"), str(TESTS / "mmdnn_reader")]
from mmdnn_ir_builder import const, data, graph, node, save_model  # noqa: E402
from nnef_graphs import write_graph  # noqa: E402
from zorvane.rt.errors import ShapePropagationError  # noqa: E402

X = "x = external(shape = [1, 3, 4, 4]);\n"
FAILED = "Shape propagation failed at node '%s': "


def nnef(body):
    def make(folder):
        graph_folder = folder / "m.nnef"
        graph_folder.mkdir()
        write_graph(graph_folder, body)
        return graph_folder
    return make


def mmdnn(*nodes):
    return lambda folder: Path(save_model(folder, graph(*nodes), name="m"))


# Each model, and its line after "Cannot convert: ".
LINES = {
    "nnef slice listing an axis twice": (
        nnef(X + "y = slice(x, axes = [2, 2], begin = [0, 1], end = [4, 5]);"),
        FAILED % "y" + "No axis may be listed twice in axes"),
    "nnef transpose of too few axes": (
        nnef(X + "y = transpose(x, axes = [0, 2, 1]);"),
        FAILED % "y" + "its axes [0, 2, 1] do not order the 4 dimensions of x"),
    "nnef mean over an axis listed twice": (
        nnef(X + "y = mean_reduce(x, axes = [2, 2]);"),
        FAILED % "y" + "All items in axes must be unique"),
    "nnef squeeze of a size other than 1": (
        nnef(X + "y = squeeze(x, axes = [1]);"),
        FAILED % "y" + "it squeezes axis 1 of x of shape [1, 3, 4, 4], of size 3; only dimensions of size 1 are "
                       "squeezed"),
    "nnef squeeze of a size other than 1 after one of 1": (
        nnef("x = external(shape = [1, 1, 5, 1]);\ny = squeeze(x, axes = [0, 2, 3]);"),
        FAILED % "y" + "it squeezes axis 2 of x of shape [1, 1, 5, 1], of size 5; only dimensions of size 1 are "
                       "squeezed"),
    "mmdnn concat of sizes apart": (
        mmdnn(data("a", [1, 2, 3]), data("b", [1, 4, 3]), node("c", "Concat", ["a", "b"], [1, 6, 3], axis=2)),
        FAILED % "c" + "its inputs a of shape [1, 2, 3], b of shape [1, 4, 3] do not join along axis 2"),
    "mmdnn reshape to another count": (
        mmdnn(data("a", [1, 2, 3]), node("r", "Reshape", ["a"], [1, 5])),
        FAILED % "r" + "its input a of shape [1, 2, 3] holds another number of values than its output shape [1, 5]"),
    "mmdnn expand dims past the rank": (
        mmdnn(data("a", [1, 2]), const("axis", np.int32([5])), node("e", "ExpandDims", ["a", "axis"])),
        FAILED % "e" + "its axis 5 lies outside the shape of a of shape [1, 2] with a dimension added"),
    "mmdnn transpose of too few axes": (
        mmdnn(data("a", [1, 2, 3]), const("perm", np.int32([1, 0])), node("t", "Transpose", ["a", "perm"])),
        FAILED % "t" + "its permutation [1, 0] does not order the dimensions of a of shape [1, 2, 3]"),
    "mmdnn split into uneven pieces": (
        mmdnn(data("a", [1, 5]), const("axis", np.int32([1])), node("s", "Split", ["axis", "a"], num_split=2)),
        FAILED % "s" + "a of shape [1, 5] does not split into 2 equal pieces along axis 1"),
    "mmdnn pool of a 3-D input": (
        mmdnn(data("a", [1, 4, 3]), node("p", "Pool", ["a"], pooling_type="AVG", kernel_shape=[1, 2, 2, 1],
                                        strides=[1, 1, 1, 1])),
        FAILED % "p" + "its input a of shape [1, 4, 3] is not 4-D"),
    "mmdnn matmul of inner sizes apart": (
        mmdnn(data("a", [2, 3]), data("b", [4, 5]), node("m", "MatMul", ["a", "b"])),
        FAILED % "m" + "a of shape [2, 3] and b of shape [4, 5] do not multiply"),
    "mmdnn sum over an axis past the rank": (
        mmdnn(data("a", [1, 2, 3]), const("axes", np.int32([4])), node("r", "Sum", ["a", "axes"])),
        FAILED % "r" + "All items in axes must be in the range (-rank(input), rank(input)) (its axes in tensor axes, "
                       "its input a of shape [1, 2, 3])"),
}


@pytest.mark.parametrize("made, line", LINES.values(), ids=LINES)
def test_a_failed_shape_check_says_why(tmp_path, capsys, made, line):
    assert convert.run_command([str(made(tmp_path)), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line]


def test_the_error_keeps_its_graph_and_node_and_says_its_reason():
    error = ShapePropagationError("graph", "y", "its input x is not 4-D")
    assert (error.graph, error.node_name, error.reason) == ("graph", "y", "its input x is not 4-D")
    assert str(error) == "Shape propagation failed at node 'y': its input x is not 4-D"
    assert str(ShapePropagationError("graph", "y")) == "Shape propagation failed at node 'y'"
