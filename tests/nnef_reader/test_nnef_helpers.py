"""The broadcast rule, layout reordering, window helpers and relabelling."""
import types

import pytest
from zorvane.rt.errors import ShapePropagationError
from zorvane_kfm.nnef_reader import NNEFImporter

from nnef_graphs import importer

convert_format = NNEFImporter.convert_format


@pytest.fixture
def imp(tmp_path):
    return importer(tmp_path, "x = external(shape = [1, 3, 4, 4]);\ny = relu(x);")


@pytest.mark.parametrize("x, y, layout, expected", [
    ([2, 3], [2, 3], "nchw", [2, 3]),
    # a lower rank lines up from the first dimension, in either layout
    ([4, 5, 6], [4, 5], "nchw", [4, 5, 6]),
    ([4], [4, 5, 6], "nchw", [4, 5, 6]),
    ([1, 16, 8, 8], [1, 16], "nchw", [1, 16, 8, 8]),
    ([1, 16, 8, 8], [1, 16], "nhwc", [1, 16, 8, 8]),
    ([1, 5, 5, 6], [1, 5, 1], "nchw", [1, 5, 5, 6]),
    ([1, 16, 8, 8], [1, 16, 1, 1], "nchw", [1, 16, 8, 8]),
    ([2, 1], [1, 2], "nchw", [2, 2]),
    ([1, 1, 4], [3, 1], "nhwc", [3, 1, 4]),
    # a one-element operand of lower rank first: the result has the other's rank
    ([1], [1, 1], "nchw", [1, 1]),
    ([1], [1, 1, 1, 1], "nhwc", [1, 1, 1, 1]),
    ([], [2, 3], "nchw", [2, 3]),
    ([2, 3], [], "nchw", [2, 3]),
])
def test_broadcast_rule(imp, x, y, layout, expected):
    imp.nnef_format = layout
    x_node, y_node = {"output_shape": x}, {"output_shape": y}
    result = imp.define_elementwise_binary_output_shape(x_node, y_node)
    assert result == expected
    assert result is not x and result is not y


@pytest.mark.parametrize("x, y, layout", [([4, 5, 6], [5], "nchw"), ([6], [4, 5, 6], "nchw"),
                                           ([4, 5, 6], [6], "nchw"), ([1, 5, 5, 6], [1, 1, 6], "nhwc")])
def test_broadcast_failure_adds_the_bare_node(imp, x, y, layout):
    imp.nnef_format = layout
    with pytest.raises(AssertionError, match=r"^Binary operands could not be broadcast together with shapes %s, %s$"
                       % (str(x).replace("[", r"\[").replace("]", r"\]"), str(y).replace("[", r"\[").replace("]", r"\]"))):
        imp.define_elementwise_binary_output_shape({"output_shape": x}, {"output_shape": y})
    with pytest.raises(ShapePropagationError) as caught:
        imp.calc_binary_output("n", {"output_shape": x}, {"output_shape": y}, "a", "b")
    assert isinstance(caught.value.__context__, AssertionError)
    assert dict(imp.nxgraph.nodes["n"]) == {} and list(imp.nxgraph.in_edges("n")) == [("a", "n"), ("b", "n")]


@pytest.mark.parametrize("values, layouts, expected", [
    ([1, 224, 224, 3], (), [1, 3, 224, 224]),
    ([1, 3, 224, 224], ("nchw", "nhwc"), [1, 224, 224, 3]),
    (["n", "c", "d", "h", "w"], ("NCHW", "NHWC"), ["n", "d", "h", "c", "w"]),
    ([1, 2, 3], ("hwc", "chw"), [3, 1, 2]),
])
def test_convert_format(values, layouts, expected):
    assert convert_format(values, *layouts) == expected


@pytest.mark.parametrize("values, layouts", [([1, 2], ("nchw", "nhwc")), ([1, 2, 3], ("nchw", "nhwc")),
                                             ([1, 2, 3, 4], ("nchw", "hwc"))])
def test_convert_format_needs_a_slot_for_every_entry(values, layouts):
    with pytest.raises(IndexError):
        convert_format(values, *layouts)


def operation(inputs=None, attribs=None):
    return types.SimpleNamespace(inputs=inputs or {}, attribs=attribs or {})


@pytest.mark.parametrize("op, length, names, expected", [
    (operation(attribs={"border": "ignore", "stride": [2, 2]}), 2, ["stride", "border"], ["ignore", [2, 2]]),
    (operation(attribs={"stride": []}), 2, ["stride", "dilation"], [[1, 1], [1, 1]]),
    (operation(), 0, ["stride"], [[]]),
    (operation(attribs={"padding": []}), 2, ["padding", "groups", "normalize"], [1, False, []]),
    (operation(inputs={"bias": 0.0}), 2, ["bias"], [0.0]),
    (operation(inputs={"bias": "b"}), 2, ["bias"], ["b"]),
])
def test_sliding_window_attribs(op, length, names, expected):
    assert NNEFImporter.get_sliding_window_attribs(op, length, names) == expected


@pytest.mark.parametrize("args, message", [
    (([1, 3, 8, 8], [(1, 1), (1, 1)], [1, 1], [1, 1], "n", "i", [16, 3, 3, 3]), None),
    (([1, 3, 8, 8], [(1, 1), (1, 1)], [1, 1], [1, 1], "n", "i"), "Length of padding"),
    (([1, 3, 8, 8], [], [], [], "n", "i", [16, 0, 3, 3]), "Dimensions of filter must be strictly positive"),
    (([1, 3, 8, 8], [(1, 1)], [1], [], "n", "i", [16, 3, 3]), "Conv filter rank does not match input rank"),
    (([1, 3, 8, 8], [(1, 1)], [1], [], "n", "i", [16, 3, 3, 3]), "Length of padding"),
    (([1, 3, 8, 8], [], [1, 1, 1], [], "n", "i", [16, 3, 3, 3]), "Length of stride"),
])
def test_sliding_window_check(imp, args, message):
    if message is None:
        assert imp.sliding_window_error_check(*args) is None
        return
    with pytest.raises(ShapePropagationError) as caught:
        imp.sliding_window_error_check(*args)
    assert message in str(caught.value.__context__)
    assert list(imp.nxgraph.in_edges("n")) == [("i", "n")]


@pytest.mark.parametrize("output, input_, message", [
    ([1, 3, 8, 8], [1, 3, 16, 16], None),
    ([1, 4, 8, 8], [1, 3, 16, 16], "batch and/or channel dimensions of input and output do not match"),
    ([1, 3, 8], [1, 3, 16, 16], "rank of output does not match rank of input"),
])
def test_sample_check(imp, output, input_, message):
    if message is None:
        assert imp.sample_error_check(output, input_, "n", "i") is None
        return
    with pytest.raises(ShapePropagationError) as caught:
        imp.sample_error_check(output, input_, "n", "i")
    assert str(caught.value.__context__) == message


def test_relabel_inputs_and_outputs(tmp_path, capsys):
    imp = importer(tmp_path, "x = external(shape = [1, 3]);\na = relu(x);\nb = sigmoid(x);\nc = tanh(x);",
                   outputs="a, b, c")
    imp.run()
    capsys.readouterr()
    inputs, outputs = imp.relabel_input_output()
    assert inputs == {"x": "input"} and outputs == {"a": "output1", "b": "output2", "c": "output3"}
    assert set(imp.nxgraph.nodes) == {"input", "output1", "output2", "output3"}
    assert imp.nxgraph.nodes["output1"]["x"] == "x"
    assert capsys.readouterr().out.splitlines()[0] == "Output node 'a' relabelled to 'output1'"


def test_matmul_transpose_goes_ahead_of_a_reshape_of_4d_data(imp):
    graph = imp.nxgraph
    graph.add_node("p", op="relu", output_shape=[1, 7, 7, 512])
    graph.add_node("r", op="reshape", input="p", output_shape=[1, 25088])
    graph.add_edge("p", "r")
    imp.matmul_transpose(graph.nodes["r"], "r")
    assert graph.nodes["r_tr"] == {"op": "transpose", "input": "p", "axes": [0, 3, 1, 2],
                                   "output_shape": [1, 512, 7, 7]}
    assert graph.nodes["r"]["input"] == "r_tr"
    assert set(graph.edges) == {("p", "r_tr"), ("r_tr", "r")}
    graph.add_node("q", op="relu", output_shape=[4, 8])
    graph.add_node("s", op="reshape", input="q", output_shape=[32])
    graph.add_edge("q", "s")
    imp.matmul_transpose(graph.nodes["s"], "s")
    assert "s_tr" not in graph
