"""MMdnn Conv and Pool nodes whose window attributes do not fit a four-dimensional layer, or give
another output than the node states, are refused in one line naming the node (they were written
into files whose layers do not fit together); what MMdnn's own parsers write still converts."""
import sys
from pathlib import Path

import pytest

import convert

TESTS = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(TESTS / "mmdnn_reader"))
from mmdnn_ir_builder import data, graph, node, save_model  # noqa: E402
from zorvane_kfm import mmdnn_ir as ir  # noqa: E402

WINDOWS = TESTS / "models" / "mmdnn" / "windows"
PADS = [0, 1, 1, 0, 0, 1, 1, 0]


def conv(**changed):
    """A 3 x 3 convolution over `in` ([1, 8, 8, 8]) padded to keep its size, with `changed` attributes."""
    attrs = dict(kernel_shape=[3, 3, 8, 8], strides=[1, 1, 1, 1], dilations=[1, 1, 1, 1], pads=PADS, group=1)
    return node("c", "Conv", ["in"], [1, 8, 8, 8], **{**attrs, **changed})


def pool(op="Pool", **changed):
    """A 3 x 3 max pooling over `in` ([1, 8, 8, 8]) padded to keep its size, with `changed` attributes."""
    attrs = dict(pooling_type="MAX", kernel_shape=[1, 3, 3, 1], strides=[1, 1, 1, 1], pads=PADS)
    if op == "MaxPoolWithArgmax":
        attrs = dict(ksize=[1, 3, 3, 1], strides=[1, 1, 1, 1], padding=b"SAME")
    return node("p", op, ["in"], [1, 8, 8, 8], **{**attrs, **changed})


def conversion(folder, capsys, ir_graph, weights=None):
    """The command's exit code and what it printed on standard error, for the model of `ir_graph`."""
    folder.mkdir()
    prefix = save_model(folder, ir_graph, weights)
    code = convert.run_command([prefix, str(folder / "out.kfm")])
    return code, capsys.readouterr().err.splitlines()


def takes(node_text, key, values, count):
    return "%s: its attribute %s %s has %d entries, where a four-dimensional layer takes %s" % (
        node_text, key, values, len(values), count)


def gives(node_text, attributes, given):
    return "%s: its %s give an output of %s from its input in of [1, 8, 8, 8], not the [1, 8, 8, 8] its " \
           "_output_shapes states" % (node_text, attributes, given)


CONV = "kernel, strides, dilations and pads"
POOL = "kernel_shape, strides and pads"


@pytest.mark.parametrize("layer, line", [
    (conv(pads=[1, 1]), takes("Conv c", "pads", [1, 1], "8 or none")),
    (conv(pads=PADS[:7]), takes("Conv c", "pads", PADS[:7], "8 or none")),
    (conv(strides=[1, 1, 1, 1, 1]), takes("Conv c", "strides", [1, 1, 1, 1, 1], "4")),
    (conv(kernel_shape=[3, 8, 8]), takes("Conv c", "kernel_shape", [3, 8, 8], "4")),
    (conv(dilations=[1, 1, 2, 1]), gives("Conv c", CONV, [1, 8, 6, 8])),
    (conv(strides=[1, 3, 1, 1]), gives("Conv c", CONV, [1, 3, 8, 8])),
    (conv(pads=[0, 1, 1, 0, 0, 2, 1, 0]), gives("Conv c", CONV, [1, 9, 8, 8])),
    (conv(strides=[1, 0, 1, 1]), "Conv c: its attribute strides [1, 0, 1, 1] has a height or width entry below 1"),
    (conv(dilations=[1, 1 << 62, 1, 1]), "Shape volume overflows (at IR node c (Conv))"),
    (pool(pads=[1, 1]), takes("Pool p", "pads", [1, 1], "8 or none")),
    (pool(pads=PADS[:7]), takes("Pool p", "pads", PADS[:7], "8 or none")),
    (pool(strides=[1, 1, 1, 1, 1]), takes("Pool p", "strides", [1, 1, 1, 1, 1], "4")),
    (pool(kernel_shape=[3, 3, 1]), takes("Pool p", "kernel_shape", [3, 3, 1], "4")),
    (pool(strides=[1, 3, 1, 1]), gives("Pool p", POOL, [1, 3, 8, 8])),
    (pool(kernel_shape=[1, 3, 5, 1]), gives("Pool p", POOL, [1, 8, 6, 8])),
    (pool("MaxPoolWithArgmax", ksize=[3, 3, 1]), takes("MaxPoolWithArgmax p", "ksize", [3, 3, 1], "4")),
], ids=["conv pads of 2", "conv pads of 7", "conv strides of 5", "conv kernel_shape of 3", "conv dilated in width",
        "conv strided in height", "conv padded more below", "conv stride of 0", "conv window past 64 bits",
        "pool pads of 2", "pool pads of 7",
        "pool strides of 5", "pool kernel_shape of 3", "pool strided in height", "pool wider window",
        "argmax ksize of 3"])
def test_window_that_does_not_fit_is_refused_naming_the_node(tmp_path, capsys, layer, line):
    well_formed = conv() if layer.op == "Conv" else pool(layer.op)
    assert conversion(tmp_path / "well_formed", capsys, graph(data("in", [1, 8, 8, 8]), well_formed)) == (0, [])
    assert conversion(tmp_path / "changed", capsys, graph(data("in", [1, 8, 8, 8]), layer)) == (
        1, ["Cannot convert: " + line])


# MMdnn states what its source computes: Caffe rounds pooled sizes up (MMdnn pads the tail for it,
# not always enough), and Keras states ceil(input / stride) for a SAME convolution while MMdnn pads
# it for the undilated kernel. Those convert; one more row than that is refused.
@pytest.mark.parametrize("model, layer, line", [
    ("caffe_ceil_pools", "pool_max_k3_s4_p2", "Pool pool_max_k3_s4_p2: its kernel_shape, strides and pads give an "
     "output of [1, 3, 4, 3] from its input data of [1, 8, 8, 3], not the [1, 5, 4, 3] its _output_shapes states"),
    ("caffe_ceil_pools", "pool_ave_k2_s5_p0", "Pool pool_ave_k2_s5_p0: its kernel_shape, strides and pads give an "
     "output of [1, 2, 3, 3] from its input data of [1, 8, 8, 3], not the [1, 4, 3, 3] its _output_shapes states"),
    ("keras_dilated_same", "conv2d", "Conv conv2d: its kernel, strides, dilations and pads give an output of "
     "[1, 7, 9, 4] from its input input_1 of [1, 9, 9, 3], not the [1, 10, 9, 4] its _output_shapes states"),
])
def test_stated_output_mmdnn_writes_converts_and_one_row_more_is_refused(tmp_path, capsys, model, layer, line):
    ir_graph = ir.GraphDef()
    ir_graph.ParseFromString((WINDOWS / (model + ".pb")).read_bytes())
    weights = (WINDOWS / (model + ".npy")).read_bytes()
    assert convert.run_command([str(WINDOWS / model), str(tmp_path / "as_written.kfm")]) == 0
    (changed,) = [ir_node for ir_node in ir_graph.node if ir_node.name == layer]
    changed.attr["_output_shapes"].list.shape[0].dim[1].size += 1
    prefix = save_model(tmp_path, ir_graph)
    Path(prefix + ".npy").write_bytes(weights)
    capsys.readouterr()
    assert convert.run_command([prefix, str(tmp_path / "changed.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line]
