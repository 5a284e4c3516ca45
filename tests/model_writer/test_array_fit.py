"""Arrays that do not fit the axis their layer reads them along are refused before any table is
written, in one line naming the node or tensor; the forms the layers read are written."""
import re

import numpy as np
import pytest

from zorvane_kfm.model_writer import ZorvaneExporter
from conftest import ExportGraph, decode

DATA = [1, 4, 4, 2]


def quantized(shape, scales, zero_points, datatype="int8", **axis):
    graph = ExportGraph(inputs=["x"], outputs=["y"])
    graph.add("x", "external", shape, datatype=np.dtype(datatype), quant_scale=np.array(scales, np.float32),
              zero_point=np.array(zero_points, np.int64), **axis)
    return graph.add("y", "relu", shape, x="x")


def quantized_constant(data, scales):
    """y = x + c, the constant c holding `data` (its element type the layer's) with `scales` along axis 1."""
    graph = ExportGraph(inputs=["x"], outputs=["y"], tensor_dict={"c": data})
    graph.add("x", "external", data.shape).add("c", "constant", data.shape, quant_scale=np.array(scales),
                                                 zero_point=np.zeros(len(scales), np.int64), quant_axis=1)
    return graph.add("y", "add", data.shape, x="x", y="c")


def conv(filter_shape, bias_shape=(1,), groups=1, op="conv", channels=2, batch=1):
    """y = op(x, w, b), stated with the output `channels` its filter gives (the check of layer
    shapes refuses any other)."""
    graph = ExportGraph(inputs=["x", "w", "b"], outputs=["y"])
    graph.add("x", "external", [batch, *DATA[1:]]).add("w", "external", filter_shape).add("b", "external", bias_shape)
    record = {"input": "x", "filter": "w", "bias": "b", "stride": [1, 1]}
    if op == "conv":
        record.update(dilation=[1, 1], groups=groups)
    return graph.add("y", op, [batch, 4, 4, channels], **record)


def fully_connected(op, weight_shape, bias_shape, data=DATA, stated=(1, 8)):
    graph = ExportGraph(inputs=["x", "w", "b"], outputs=["y"])
    graph.add("x", "external", data).add("w", "external", weight_shape).add("b", "external", bias_shape)
    return graph.add("y", op, list(stated), A="x", B="w", bias="b")


def batch_normalization(shapes):
    keys = ["mean", "variance", "offset", "scale"]
    graph = ExportGraph(inputs=["x", *keys, "e"], outputs=["y"])
    graph.add("x", "external", DATA).add("e", "external", [1])
    for key in keys:
        graph.add(key, "external", shapes.get(key, [2]))
    return graph.add("y", "batch_normalization", DATA, input="x", epsilon="e", **{key: key for key in keys})


def write(graph, **options):
    return ZorvaneExporter(graph, "m", mem_map=False, **options).run()


REFUSED = [
    (quantized([1, 4], [0.5] * 3, [0] * 3, quant_axis=1), "Tensor x: 3 scales along axis 1 of [1, 4], which has 4"),
    (quantized([1, 4], [0.5] * 4, [0] * 4, quant_axis=2),
     "Tensor x: 4 scales along axis 2 of [1, 4], which has 2 axes"),
    (quantized([1, 4], [0.5] * 4, [0] * 4, quant_axis=-3),
     "Tensor x: 4 scales along axis -3 of [1, 4], which has 2 axes"),
    (quantized([1, 4], [0.5] * 2, [0] * 3, quant_axis=1), "Tensor x: 2 scales and 3 zero points"),
    (quantized([1, 4], [0.5], [0] * 3, quant_axis=1), "Tensor x: 3 zero points along axis 1 of [1, 4], which has 4"),
    (quantized([4, 3], [0.5] * 4, [0] * 4), "Tensor x: 4 scales along axis 1 of [4, 3], which has 3"),
    (quantized([1, 4], [0.5] * 3, [0] * 3, datatype="uint16", quant_axis=1),
     "Tensor x: 3 scales along axis 1 of [1, 4], which has 4"),
    (quantized_constant(np.zeros((1, 4), np.int8), [0.5] * 3),
     "Tensor c: 3 scales along axis 1 of [1, 4], which has 4"),
    (conv([3, 3, 4, 2]), "Node y: filter w of shape [3, 3, 4, 2] reads 4 input channels; its input x of shape "
                         "[1, 4, 4, 2] has 2"),
    (conv([3, 3, 4, 2], batch=-1), "Node y: filter w of shape [3, 3, 4, 2] reads 4 input channels; its input x of "
                                   "shape [-1, 4, 4, 2] has 2"),
    (conv([3, 3, 4, 2], groups=2, channels=4),
     "Node y: filter w of shape [3, 3, 4, 2] reads 2 input channels in each of 2 groups; its input x of shape "
     "[1, 4, 4, 2] has 2"),
    (conv([3, 3, 3, 1], groups=2, channels=3),
     "Node y: filter w of shape [3, 3, 3, 1] has 3 output channels, which do not divide into 2 groups"),
    (conv([3, 3, 2]), "Node y: filter w of shape [3, 3, 2] is not 4-D"),
    (conv([3, 3, 2, 8], [1, 8, 1, 1], channels=8),
     "Node y: bias b of shape [1, 8, 1, 1] is not one value for each of its 8 output channels"),
    (conv([3, 3, 2, 8], [4], channels=8),
     "Node y: bias b of shape [4] is not one value for each of its 8 output channels"),
    (conv([3, 3, 4, 8], op="transpose_conv", channels=8),
     "Node y: filter w of shape [3, 3, 4, 8] reads 4 input channels; its input x of shape [1, 4, 4, 2] has 2"),
    (fully_connected("dense", [8, 32, 1], [8]), "Node y: weight w of shape [8, 32, 1] is not the 2-D "
                                               "[inputs, units] a dense layer reads"),
    (fully_connected("dense", [8, 32], [8], data=[1, 36]),
     "Node y: weight w of shape [8, 32] reads rows of 8 values; its input x of shape [1, 36] holds 36"),
    (fully_connected("linear", [8, 3], [8], data=[1, 32]),
     "Node y: weight w of shape [8, 3] reads rows of 3 values; its input x of shape [1, 32] holds 32"),
    (fully_connected("dense", [32, 8], [8, 1], data=[1, 32]),
     "Node y: bias b of shape [8, 1] does not add to the [1, 8] product of its input and weight"),
    (batch_normalization({"variance": [3]}), "Node y: variance variance of shape [3] is not one value for each of "
                                             "its 2 input channels"),
    (batch_normalization({"scale": [2, 1]}), "Node y: scale scale of shape [2, 1] is not one value for each of "
                                             "its 2 input channels"),
]


@pytest.mark.parametrize("graph, line", REFUSED, ids=[line for _, line in REFUSED])
def test_arrays_that_do_not_fit_are_refused_naming_them(graph, line):
    with pytest.raises(ValueError, match="^%s$" % re.escape(line)):
        write(graph)


WRITTEN = [
    pytest.param(quantized([1, 4], [0.5] * 4, [3], quant_axis=1), id="one zero point for every scale"),
    pytest.param(quantized([1, 4], [0.5], [3, 1, 0, 2], quant_axis=1), id="one scale for every zero point"),
    pytest.param(quantized([1, 4], [0.5] * 4, [0] * 4, quant_axis=-1), id="an axis counted from the end"),
    pytest.param(quantized([4, 3], [0.5] * 3, [0] * 3), id="no axis: the last"),
    pytest.param(quantized([1, 4], [0.5], [0], quant_axis=7), id="one scale, whatever the axis"),
    pytest.param(quantized([], [0.5], [0], quant_axis=0), id="a scalar"),
    pytest.param(quantized([1, 4], [0.5] * 3, [0] * 3, datatype="float32", quant_axis=1),
                 id="a float layer, whose scales nothing reads"),
    pytest.param(quantized_constant(np.zeros((1, 4), np.float32), [0.5] * 3), id="a float constant"),
    pytest.param(conv([3, 3, 2, 8], [8], channels=8), id="conv"),
    pytest.param(conv([3, 3, 2, 8], [1, 1, 1, 8], channels=8), id="conv, bias along the last of four axes"),
    pytest.param(conv([3, 3, 2, 8], [8], channels=8, batch=-1), id="conv over an open batch"),
    pytest.param(conv([3, 3, 4, 1], [4], groups=2, channels=4), id="grouped conv"),
    pytest.param(conv([3, 3, 2, 8], [], op="transpose_conv", channels=8), id="transposed conv, one bias value"),
    pytest.param(fully_connected("dense", [32, 8], [8]), id="dense over the flattened data"),
    pytest.param(fully_connected("dense", [2, 8], [16, 8], stated=[16, 8]), id="dense, a bias for every row"),
    pytest.param(fully_connected("linear", [8, 32], [1, 8]), id="linear"),
    pytest.param(batch_normalization({"mean": [1, 2], "offset": [1]}), id="batch normalization"),
]


@pytest.mark.parametrize("graph", WRITTEN)
def test_arrays_that_fit_are_written(graph):
    assert decode(write(graph)).LayersLength() == len(graph.dz_nx_graph)


class ConvPlugin:
    """A user op whose conv layer reads its filter in a layout of its own."""

    class ZorvaneExporter:
        def __init__(self, exporter):
            self.exporter = exporter

        def export_conv(self, builder, graph, layers, name, node, alt_name=None):
            return self.exporter.export_relu(builder, graph, layers, name, {**node, "x": node["input"]})


def test_a_layer_a_plugin_writes_is_not_checked():
    assert decode(write(conv([3, 3, 4, 2]), user_ops=[ConvPlugin])).LayersLength() == 4
