"""check_layer_shapes: each layer's stated shape against what its inputs and parameters give, one
rule per kind of layer, over the records the emitters read. A layer that fits passes; one that
does not is refused naming the node, its op and what does not fit."""
import re

import pytest

from zorvane_kfm.model_writer import ZorvaneExporter
from conftest import ExportGraph

IMAGE = [1, 8, 8, 3]


def exporter_of(operands, op, stated, **record):
    """The exporter of model inputs of the `operands` shapes ({name: shape}) and node n."""
    graph = ExportGraph(inputs=list(operands), outputs=["n"])
    for name, shape in operands.items():
        graph.add(name, "external", shape)
    graph.add("n", op, stated, **record)
    return ZorvaneExporter(graph, "m")


def checked(operands, op, stated, **record):
    """check_layer_shapes over model inputs of the `operands` shapes ({name: shape}) and node n."""
    exporter_of(operands, op, stated, **record).check_layer_shapes()


# (id, operands, op, record, a stated shape that fits, one that does not or None, what the line says of it)
CASES = [
    ("unary", {"a": [1, 4]}, "relu", dict(x="a"), [1, 4], [4], "its input [1, 4] gives [1, 4], not the [4] it states"),
    ("binary", {"a": [2, 1, 3], "b": [4, 1]}, "add", dict(x="a", y="b"), [2, 4, 3], [2, 4, 1],
     "its inputs [2, 1, 3] and [4, 1] give [2, 4, 3], not the [2, 4, 1] it states"),
    ("binary that does not broadcast", {"a": [2, 3], "b": [4, 2]}, "sub", dict(x="a", y="b"), None, [4, 3],
     "inputs [2, 3] and [4, 2] do not broadcast"),
    ("prelu", {"a": IMAGE, "s": [1, 1, 3]}, "prelu", dict(x="a", scales="s"), IMAGE, [1, 8, 8, 1],
     "its inputs [1, 8, 8, 3] and [1, 1, 3] give [1, 8, 8, 3], not the [1, 8, 8, 1] it states"),
    ("sum", {"a": [2, 3], "b": [1, 3], "c": [3]}, "add_n", dict(values=["a", "b", "c"]), [2, 3], [1, 3],
     "its inputs [2, 3] and [1, 3] and [3] give [2, 3], not the [1, 3] it states"),
    ("matmul", {"a": [4, 1, 2, 3], "b": [5, 3, 6]}, "matmul", dict(A="a", B="b", transposeA=False, transposeB=False),
     [4, 5, 2, 6], [4, 5, 2, 3],
     "its inputs [4, 1, 2, 3] and [5, 3, 6] give [4, 5, 2, 6], not the [4, 5, 2, 3] it states"),
    ("matmul transposed", {"a": [3, 2], "b": [5, 3]}, "matmul", dict(A="a", B="b", transposeA="true",
                                                                     transposeB="True"), [2, 5], None, None),
    ("matmul of vectors", {"a": [3], "b": [3, 5]}, "matmul", dict(A="a", B="b", transposeA=0, transposeB=0), [5],
     [1, 5], "its inputs [3] and [3, 5] give [5], not the [1, 5] it states"),
    ("matmul batches", {"a": [2, 2, 3], "b": [3, 3, 4]}, "matmul", dict(A="a", B="b", transposeA=0, transposeB=0),
     None, [2, 2, 4], "inputs [2, 2, 3] and [3, 3, 4] do not multiply: their leading dimensions do not broadcast"),
    ("dense", {"a": [2, 3], "w": [3, 5], "b": [5]}, "dense", dict(A="a", B="w", bias="b"), [2, 5], [2, 6],
     "input [2, 3] and weight [3, 5] give 2 rows of 5, not the [2, 6] it states"),
    ("linear", {"a": [1, 1, 6], "w": [5, 3], "b": [5]}, "linear", dict(A="a", B="w", bias="b"), [2, 5], [1, 5],
     "input [1, 1, 6] and weight [5, 3] give 2 rows of 5, not the [1, 5] it states"),
    ("conv", {"a": IMAGE, "f": [3, 3, 3, 16]}, "conv", dict(input="a", filter="f", groups=1), [1, 6, 6, 16],
     [1, 6, 6, 8], "its filter [3, 3, 3, 16] takes 16 output channels, not 8"),
    ("grouped conv", {"a": [1, 8, 8, 4], "f": [3, 3, 16, 2]}, "conv", dict(input="a", filter="f", groups=2),
     [1, 6, 6, 16], [1, 6, 6, 2], "its filter [3, 3, 16, 2] takes 16 output channels, not 2"),
    ("conv pads", {"a": IMAGE, "f": [3, 3, 3, 16]}, "conv",
     dict(input="a", filter="f", groups=1, head=[0, 1, 1, 0], tail=[0]), None, [1, 8, 8, 16],
     "its head [0, 1, 1, 0] and tail [0] do not pad a height and a width"),
    ("conv batch", {"a": IMAGE, "f": [3, 3, 3, 16]}, "conv", dict(input="a", filter="f", groups=1, head=[1, 1],
                                                                  tail=[1, 1]), [1, 8, 8, 16], [2, 8, 8, 16],
     "its input [1, 8, 8, 3] has a batch of 1, not the 2 of the [2, 8, 8, 16] it states"),
    ("transposed conv", {"a": [1, 4, 4, 8], "f": [3, 3, 8, 2]}, "transpose_conv", dict(input="a", filter="f"),
     [1, 8, 8, 2], [1, 8, 8, 8], "its filter [3, 3, 8, 2] takes 2 output channels, not 8"),
    ("pooling", {"a": IMAGE}, "max_pool", dict(input="a"), [1, 5, 5, 3], [1, 5, 5, 6],
     "its input [1, 8, 8, 3] has 3 channels, not the 6 of the [1, 5, 5, 6] it states"),
    ("resize", {"a": IMAGE}, "resize", dict(input="a"), [1, 16, 16, 3], [16, 16, 3],
     "its stated [16, 16, 3] is not [batch, height, width, channels]"),
    ("batch norm", {"a": IMAGE}, "batch_normalization", dict(input="a"), IMAGE, [1, 8, 3, 8],
     "its input [1, 8, 8, 3] gives [1, 8, 8, 3], not the [1, 8, 3, 8] it states"),
    ("concat ranks", {"a": [2, 3], "b": [2, 3, 1]}, "concat", dict(values=["a", "b"], axis=1), None, [2, 6],
     "inputs [2, 3] and [2, 3, 1] differ in rank"),
    ("concat sizes", {"a": [2, 3], "b": [3, 3]}, "concat", dict(values=["a", "b"], axis=-1), None, [2, 6],
     "inputs [2, 3] and [3, 3] differ outside axis -1"),
    ("reshape", {"a": [2, 6]}, "reshape", dict(input="a"), [3, 4], [3, 5],
     "its input [2, 6] does not fill the [3, 5] it states"),
    ("reduction", {"a": IMAGE}, "mean_reduce", dict(input="a", axes=[1, -2]), [1, 3], [1, 8],
     "its input [1, 8, 8, 3] reduced on axes [1, -2] does not fill the [1, 8] it states"),
    ("reduction axis", {"a": IMAGE}, "sum_reduce", dict(input="a", axes=[4]), None, [1, 8, 8],
     "axis 4 is outside the 4 dimensions of [1, 8, 8, 3]"),
    ("transpose", {"a": [2, 3, 4]}, "transpose", dict(input="a", axes=[2, 0, 1]), [4, 2, 3], [2, 3, 4],
     "its input [2, 3, 4] gives [4, 2, 3], not the [2, 3, 4] it states"),
    ("transpose from the end", {"a": [2, 3, 4]}, "transpose", dict(input="a", axes=[-1, 0, -2]), [4, 2, 3], [2, 3, 4],
     "its input [2, 3, 4] gives [4, 2, 3], not the [2, 3, 4] it states"),
    ("transpose axes", {"a": [2, 3, 4]}, "transpose", dict(input="a", axes=[0, 0, 1]), None, [2, 2, 3],
     "its axes [0, 0, 1] are no order of the dimensions of its input [2, 3, 4]"),
    ("softmax", {"a": [2, 5]}, "softmax", dict(x="a", axes=[2]), None, [2, 5],
     "axis 2 is outside the 2 dimensions of [2, 5]"),
    ("slice", {"a": [4, 6]}, "slice", dict(input="a", axes=[1], begin=[1], end=[3]), [4, 2], [3, 2],
     "its input [4, 6] is not cut on axis 0, yet it states [3, 2]"),
    ("pad", {"a": [1, 4]}, "pad", dict(input="a", head=[0, 1], tail=[0, 2], value=0.0), [1, 7], [1, 6],
     "its input [1, 4] gives [1, 7], not the [1, 6] it states"),
    ("pad entries", {"a": [1, 4]}, "pad", dict(input="a", head=[1], tail=[2], value=0.0), None, [1, 7],
     "its head [1] and tail [2] do not pad the 2 dimensions of its input [1, 4]"),
    ("copy", {"a": [1, 4]}, "copy", dict(input="a", target="a"), [1, 4], [4, 1],
     "its input [1, 4] gives [1, 4], not the [4, 1] it states"),
]


@pytest.mark.parametrize("operands, op, record, fits, misfit, line", [case[1:] for case in CASES],
                         ids=[case[0] for case in CASES])
def test_a_layer_that_fits_passes_and_one_that_does_not_is_refused_naming_it(operands, op, record, fits, misfit,
                                                                              line):
    if fits is not None:
        checked(operands, op, fits, **record)
    if misfit is not None:
        with pytest.raises(ValueError, match="^" + re.escape("Node n (%s): %s" % (op, line)) + "$"):
            checked(operands, op, misfit, **record)


# Misfits of an array the layer reads are the array check's, which names the array: the shape check
# leaves them alone, so that each misfit is told once. (id, operands, op, record, stated shape, line)
ARRAY_MISFITS = [
    ("dense rows", {"a": [2, 4], "w": [3, 5], "b": [5]}, "dense", dict(A="a", B="w", bias="b"), [2, 5],
     "Node n: weight w of shape [3, 5] reads rows of 3 values; its input a of shape [2, 4] holds 8"),
    ("conv input channels", {"a": [1, 8, 8, 4], "f": [3, 3, 3, 16]}, "conv", dict(input="a", filter="f", groups=1),
     [1, 6, 6, 16], "Node n: filter f of shape [3, 3, 3, 16] reads 3 input channels; its input a of shape "
                    "[1, 8, 8, 4] has 4"),
    ("conv filter rank", {"a": [1, 8, 8, 4], "f": [3, 3, 4]}, "conv", dict(input="a", filter="f", groups=1),
     [1, 6, 6, 16], "Node n: filter f of shape [3, 3, 4] is not 4-D"),
]


@pytest.mark.parametrize("operands, op, record, stated, line", [case[1:] for case in ARRAY_MISFITS],
                         ids=[case[0] for case in ARRAY_MISFITS])
def test_an_array_that_does_not_fit_is_left_to_the_array_check(operands, op, record, stated, line):
    exporter = exporter_of(operands, op, stated, **record)
    exporter.check_layer_shapes()
    with pytest.raises(ValueError, match="^" + re.escape(line) + "$"):
        exporter.check_array_fit()


class OwnRelu(ZorvaneExporter):
    """An exporter that writes relu layers its own way."""

    def export_relu(self, builder, graph, layers, name, node, alt_name=None):
        return super().export_relu(builder, graph, layers, name, {**node, "output_shape": [1, 4]}, alt_name)


def test_a_layer_that_a_plug_in_or_a_subclass_writes_or_that_has_no_rule_is_not_checked():
    class Plugin:
        def __init__(self, exporter):
            pass

        def export_relu(self, builder, graph, layers, name, node):
            pass

    graph = ExportGraph(inputs=["a"], outputs=["n"])
    graph.add("a", "external", [1, 4])
    graph.add("n", "relu", [7], x="a")
    graph.add("m", "cudnn_gru", [9], input="a")
    ZorvaneExporter(graph, "m", user_ops=[type("Ops", (), {"ZorvaneExporter": Plugin})]).check_layer_shapes()
    OwnRelu(graph, "m").check_layer_shapes()
    with pytest.raises(ValueError, match=re.escape("Node n (relu): its input [1, 4] gives [1, 4], not the [7]")):
        ZorvaneExporter(graph, "m").check_layer_shapes()


def test_run_refuses_before_any_table_is_written():
    graph = ExportGraph(inputs=["a"], outputs=["n"])
    graph.add("a", "external", [2, 3])
    graph.add("n", "reshape", [5], input="a")
    exporter = ZorvaneExporter(graph, "m")
    exporter.memory_map = lambda *args: pytest.fail("the memory plan ran")
    with pytest.raises(ValueError, match=re.escape("Node n (reshape): its input [2, 3] does not fill the [5] it")):
        exporter.run()
    assert graph.optimized == 1
