"""Filters of 2 MiB and more are turned into the writer's layout in the memory they were read into,
where nothing else views it; any array a caller or the model's bytes hold keeps its values."""
import tracemalloc

import numpy as np
import pytest
from onnx import helper

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import const, model, value_info

RNG = np.random.default_rng(41)
# 2 MiB and more each: conv [cout, cin, kh, kw], grouped conv (2 groups), transpose_conv [cin, cout, kh, kw].
WEIGHTS = {
    "w_conv": RNG.standard_normal((256, 256, 3, 3)).astype(np.float32),
    "w_grouped": RNG.standard_normal((512, 128, 3, 3)).astype(np.float32),
    "w_transposed": RNG.standard_normal((512, 256, 2, 2)).astype(np.float32),
}
# The writer's layouts: conv [kh, kw, cin, cout], grouped conv and transpose_conv [kh, kw, cout, cin/groups].
AXES = {"w_conv": (2, 3, 1, 0), "w_grouped": (2, 3, 0, 1), "w_transposed": (2, 3, 0, 1)}


def filters_model():
    nodes = [
        helper.make_node("Conv", ["x", "w_conv"], ["a"], pads=[1, 1, 1, 1]),
        helper.make_node("Conv", ["a", "w_grouped"], ["b"], pads=[1, 1, 1, 1], group=2),
        helper.make_node("ConvTranspose", ["b", "w_transposed"], ["y"], strides=[2, 2]),
    ]
    return model(nodes, [value_info("x", [1, 256, 4, 4])], [value_info("y", None)],
                 [const(name, values) for name, values in WEIGHTS.items()])


def model_source(kind, tmp_path):
    data = filters_model().SerializeToString()
    if kind == "bytes":
        return data
    path = tmp_path / "filters.onnx"
    path.write_bytes(data)
    return str(path)


def assert_turned(graph):
    for name, values in WEIGHTS.items():
        turned = graph.nodes[name]["np_tensor"]
        np.testing.assert_array_equal(turned, np.transpose(values, AXES[name]))
        assert list(graph.nodes[name]["output_shape"]) == list(turned.shape)


@pytest.mark.parametrize("kind", ["file", "bytes"])
def test_large_filters_take_the_writers_layout(kind, tmp_path):
    source = model_source(kind, tmp_path)
    graph, _, _ = ONNXImporter(source).run()
    assert_turned(graph)
    if kind == "bytes":
        # the filters viewed the model's bytes, which stay as they were
        assert source == filters_model().SerializeToString()


class HoldingFilters(ONNXImporter):
    """Keeps what `hold` makes of each filter's array right before the filters are turned."""

    def clean_filters(self):
        self.held = {name: self.hold(self.nxgraph.nodes[name]["np_tensor"]) for name in WEIGHTS}
        ONNXImporter.clean_filters(self)


@pytest.mark.parametrize("hold", [lambda values: values, lambda values: values[1:]],
                         ids=["the array", "a view of it"])
def test_an_array_a_caller_holds_keeps_its_values(hold, tmp_path):
    importer = HoldingFilters(model_source("file", tmp_path))
    importer.hold = hold
    graph, _, _ = importer.run()
    assert_turned(graph)
    for name, values in WEIGHTS.items():
        np.testing.assert_array_equal(importer.held[name], hold(values))


def test_filters_read_from_the_file_are_turned_without_a_copy(tmp_path):
    # tracemalloc counts numpy's arrays and the reader's own: a transposed copy of each filter would
    # take the peak to twice the filters' bytes (as when a caller holds them).
    filter_bytes = sum(values.nbytes for values in WEIGHTS.values())
    tracemalloc.start()
    try:
        graph, _, _ = ONNXImporter(model_source("file", tmp_path)).run()
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert_turned(graph)
    assert peak < 1.1 * filter_bytes
