"""Split becomes one slice per output."""
import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor

OUTPUTS = ["a", "b", "c"]


@pytest.mark.parametrize("shape,count,sizes,attributes,runs", [
    ([1, 6, 4, 4], 3, None, {"axis": 1}, [(0, 2), (2, 4), (4, 6)]),
    ([1, 6, 4, 4], 2, None, {"axis": 1, "split": [1, 5]}, [(0, 1), (1, 6)]),
    ([1, 6, 4, 4], 2, [2, 4], {"axis": 1}, [(0, 2), (2, 6)]),
    ([1, 4, 10], 2, None, {"axis": -1}, [(0, 5), (5, 10)]),
    # An uneven split leaves the last run shorter, dropping nothing.
    ([10], 3, None, {}, [(0, 4), (4, 8), (8, 10)]),
    ([-1, 6], 2, None, {"axis": 1}, [(0, 3), (3, 6)]),
])
def test_runs(shape, count, sizes, attributes, runs):
    records = {"x": tensor(shape, "nchw" if len(shape) == 4 else "none")}
    inputs = ["x"]
    if sizes is not None:
        records["s"] = known(np.array(sizes, "int64"))
        inputs.append("s")
    graph = call(importer_with(**records), "Split", inputs, OUTPUTS[:count], **attributes)
    axis = attributes["axis"] % len(shape) if "axis" in attributes else 0
    for name, (start, stop) in zip(OUTPUTS, runs):
        begin, end, output_shape = [0] * len(shape), list(shape), list(shape)
        begin[axis], end[axis], output_shape[axis] = start, stop, stop - start
        assert list(graph.nodes[name].items()) == [
            ("op", "slice"), ("input", "x"), ("axes", list(range(len(shape)))), ("begin", begin), ("end", end),
            ("datatype", np.dtype("float32")), ("format", "nchw" if len(shape) == 4 else "none"),
            ("output_shape", output_shape)]
        assert list(graph.predecessors(name)) == ["x"]


@pytest.mark.parametrize("shape,count,attributes", [
    ([6], 3, {"split": [2, 2]}),
    ([6], 2, {"split": [4, 4]}),
    ([6], 2, {"split": [-1, 7]}),
    ([-1, 6], 2, {}),
])
def test_sizes_that_do_not_fit_are_refused(shape, count, attributes):
    importer = importer_with(x=tensor(shape))
    with pytest.raises(ValueError, match="Split a cannot cut"):
        call(importer, "Split", ["x"], OUTPUTS[:count], **attributes)
    assert "a" not in importer.nxgraph


def test_five_dimensions_keep_the_full_ranges_aside():
    graph = call(importer_with(x=tensor([2, 6, 4, 4], base_shape=[1, 2, 6, 4, 4])), "Split", ["x"], ["a", "b"],
                 axis=2)
    first = graph.nodes["a"]
    assert {key: first[key] for key in ("base_shape", "output_shape", "base_axes", "axes", "base_begin", "begin",
                                        "base_end", "end")} == dict(
        base_shape=[1, 2, 3, 4, 4], output_shape=[2, 3, 4, 4], base_axes=[0, 1, 2, 3, 4], axes=[0, 1, 2, 3],
        base_begin=[0, 0, 0, 0, 0], begin=[0, 0, 0, 0], base_end=[1, 2, 3, 4, 4], end=[2, 3, 4, 4])
    assert graph.nodes["b"]["base_begin"] == [0, 0, 3, 0, 0]


def test_a_constant_is_folded_output_by_output():
    graph = call(importer_with(c=known(np.array([[1, 2, 3, 4]], "int32"))), "Split", ["c"], ["a", "b"], axis=1)
    assert_value(graph.nodes["a"], [[1, 2]], "int32")
    assert_value(graph.nodes["b"], [[3, 4]], "int32")


def test_a_five_dimensional_constant_folds_in_its_full_shape():
    value = np.arange(48, dtype="float32").reshape(1, 2, 6, 4)
    value5 = value.reshape(1, 2, 6, 4, 1)
    graph = call(importer_with(c=known(value5.reshape(2, 6, 4, 1), base_shape=[1, 2, 6, 4, 1])), "Split", ["c"],
                 ["a", "b"], axis=2)
    assert_value(graph.nodes["b"], value5[:, :, 3:].reshape(2, 3, 4, 1))
