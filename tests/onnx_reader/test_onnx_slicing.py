"""Slice and Gather select part of a tensor."""
import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor, without_arrays

BIG = np.iinfo(np.int64).max


def slice_graph(data, starts, ends, axes=None, steps=None, **records):
    """Imports Slice in its input form; bounds given as lists become constants, others are records."""
    bounds = {"s": starts, "e": ends, "a": axes, "t": steps}
    inputs = ["x"]
    for name, bound in bounds.items():
        if bound is None:
            continue
        records[name] = known(np.array(bound, "int64")) if isinstance(bound, list) else bound
        inputs.append(name)
    if axes is None and steps is not None:
        inputs.insert(3, "")
    return call(importer_with(x=data, **records), "Slice", inputs)


@pytest.mark.parametrize("shape,starts,ends,axes,steps,begin,end,strides,order,output_shape", [
    ([1, 4, 8, 8], [1], [3], [1], None, [0, 1, 0, 0], [1, 3, 8, 8], [1, 1, 1, 1], [0, 1, 2, 3], [1, 2, 8, 8]),
    ([1, 4, 8, 8], [2], [BIG], [3], None, [0, 0, 0, 2], [1, 4, 8, 8], [1, 1, 1, 1], [0, 1, 2, 3], [1, 4, 8, 6]),
    ([1, 3, 8, 10], [-2], [-1], [3], None, [0, 0, 0, 8], [1, 3, 8, 9], [1, 1, 1, 1], [0, 1, 2, 3], [1, 3, 8, 1]),
    ([1, 3, 5, 5], [0], [5], [2], [2], [0, 0, 0, 0], [1, 3, 5, 5], [1, 1, 2, 1], [0, 1, 2, 3], [1, 3, 3, 5]),
    ([4, 6], [1, 2], [3, 5], None, None, [1, 2], [3, 5], [1, 1], [0, 1], [2, 3]),
    ([4, 6, 8], [1], [3], None, None, [1, 0, 0], [3, 6, 8], [1, 1, 1], [0, 1, 2], [2, 6, 8]),
    ([1, 4, 8, 8], [1, 2], [7, 3], [3, 1], None, [0, 1, 0, 2], [1, 7, 8, 3], [1, 1, 1, 1], [0, 3, 2, 1],
     [1, 1, 8, 6]),
    ([2, 6], [-1], [-3], [-1], None, [0, 5], [2, 3], [1, 1], [0, 1], [2, 0]),
    ([2, 6], [1000], [2000], [1], None, [0, 6], [2, 6], [1, 1], [0, 1], [2, 0]),
    ([2, 6], [-1], [-BIG], [1], [-2], [0, 5], [2, -1], [1, -2], [0, 1], [2, 3]),
    ([-1, 6], [1], [3], [1], None, [0, 1], [-1, 3], [1, 1], [0, 1], [-1, 2]),
])
def test_slice_records(shape, starts, ends, axes, steps, begin, end, strides, order, output_shape):
    graph = slice_graph(tensor(shape, "nchw" if len(shape) == 4 else "none"), starts, ends, axes, steps)
    record = graph.nodes["y"]
    assert list(record.items()) == [("op", "slice"), ("input", "x"), ("axes", order), ("begin", begin),
                                    ("end", end), ("strides", strides), ("datatype", np.dtype("float32")),
                                    ("format", "nchw" if len(shape) == 4 else "none"),
                                    ("output_shape", output_shape)]
    assert list(graph.predecessors("y")) == ["x"]


def test_slice_attribute_form():
    graph = call(importer_with(x=tensor([4, 6, 8])), "Slice", ["x"], starts=[1, 2], ends=[3, 4], axes=[2, 0])
    record = graph.nodes["y"]
    assert (record["axes"], record["begin"], record["end"], record["output_shape"]) == (
        [2, 1, 0], [1, 0, 2], [3, 6, 4], [2, 6, 2])


@pytest.mark.parametrize("starts,ends,axes,steps,warning,added", [
    ("unknown", [3], [1], None, "WARNING: Cannot determine start tensor for slice node y. Cannot generate slice node.",
     False),
    ([1], "unknown", [1], None, "WARNING: Cannot determine end tensor for slice node y. Cannot generate slice node.",
     False),
    ([1, 1], [3, 3], "unknown", None, "WARNING: Cannot determine axes tensor. Defaulting", True),
    ([1], [3], [1], "unknown", "WARNING: Cannot determine stride values. Defaulting to 1", True),
])
def test_slice_bounds_that_are_not_known(starts, ends, axes, steps, warning, added, capsys):
    unknown = tensor([1], dtype="int64")
    bounds = [unknown if bound == "unknown" else bound for bound in (starts, ends, axes, steps)]
    graph = slice_graph(tensor([4, 6]), *bounds)
    assert capsys.readouterr().out == warning + "\n"
    assert ("y" in graph) == added
    if added:
        assert graph.nodes["y"]["output_shape"] == [2, 2] if axes == "unknown" else [4, 2]


@pytest.mark.parametrize("starts,ends,axes,steps", [
    ([1, 1], [3], [0, 1], None), ([1, 1], [3, 3], [1, 1], None), ([1], [3], [0], [0]),
])
def test_slice_bounds_that_do_not_line_up_are_refused(starts, ends, axes, steps):
    with pytest.raises(ValueError, match="Slice y"):
        slice_graph(tensor([4, 6]), starts, ends, axes, steps)


@pytest.mark.parametrize("starts,ends,axes,steps", [
    ([0], [5], [2], [2]), ([1, -1], [BIG, -BIG], [1, 3], [1, -1]), ([3], [1], [1], None), ([-BIG], [BIG], [0], [3]),
])
def test_slice_of_a_constant_folds_like_numpy(starts, ends, axes, steps):
    value = np.arange(60, dtype="float32").reshape(1, 3, 5, 4)
    graph = slice_graph(known(value), starts, ends, axes, steps)
    ranges = [slice(None)] * 4
    for i, axis in enumerate(axes):
        ranges[axis] = slice(starts[i], ends[i], steps[i] if steps else 1)
    expected = value[tuple(ranges)]
    assert graph.nodes["y"]["output_shape"] == list(expected.shape)
    assert_value(graph.nodes["y"], expected)


def test_gather_of_a_constant_is_a_constant():
    importer = importer_with(c=known(np.array([[1, 2], [3, 4], [5, 6]], "int32")), i=known(np.array([2, 0])))
    graph = call(importer, "Gather", ["c", "i"])
    record = graph.nodes["y"]
    assert list(without_arrays(record).items()) == [("op", "constant"), ("datatype", np.dtype("int32")),
                                                    ("output_shape", [2, 2]), ("format", "none")]
    assert_value(record, [[5, 6], [1, 2]], "int32")
    assert list(graph.predecessors("y")) == []


@pytest.mark.parametrize("data,indices,axis,expected", [
    (np.arange(12).reshape(3, 4), np.array([[0, -1]]), -1, np.arange(12).reshape(3, 4)[:, [[0, -1]]]),
    (np.array([5, 6, 7, 8]), np.array(2), 0, np.array(7)),
])
def test_gather_of_a_constant_takes_like_numpy(data, indices, axis, expected):
    graph = call(importer_with(c=known(data), i=known(indices)), "Gather", ["c", "i"], axis=axis)
    assert graph.nodes["y"]["output_shape"] == list(expected.shape)
    assert_value(graph.nodes["y"], expected)


@pytest.mark.parametrize("shape,index,axis,begin,end,sliced,output_shape", [
    ([4, 16], np.array(2), 0, [2, 0], [3, 16], [1, 16], [16]),
    ([-1, 4, 5], np.array(0), 1, [0, 0, 0], [-1, 1, 5], [-1, 1, 5], [-1, 5]),
    ([-1, 4, 5], np.array(-1), -2, [0, 3, 0], [-1, 4, 5], [-1, 1, 5], [-1, 5]),
])
def test_gather_of_one_scalar_index_is_a_slice_and_a_reshape(shape, index, axis, begin, end, sliced, output_shape):
    graph = call(importer_with(x=tensor(shape), i=known(index)), "Gather", ["x", "i"], axis=axis)
    assert list(graph.nodes["y_slice"].items()) == [
        ("op", "slice"), ("input", "x"), ("axes", list(range(len(shape)))), ("begin", begin), ("end", end),
        ("datatype", np.dtype("float32")), ("format", "none"), ("output_shape", sliced)]
    assert list(graph.nodes["y"].items()) == [("op", "reshape"), ("input", "y_slice"),
                                              ("datatype", np.dtype("float32")), ("format", "none"),
                                              ("output_shape", output_shape)]
    assert list(graph.predecessors("y_slice")) == ["x"] and list(graph.predecessors("y")) == ["y_slice"]


@pytest.mark.parametrize("shape,index,axis,begin,end", [
    ([4, 16], [2], 0, [2, 0], [3, 16]),
    ([-1, 4, 5], [-1], -2, [0, 3, 0], [-1, 4, 5]),
])
def test_gather_of_a_one_entry_index_tensor_keeps_the_axis(shape, index, axis, begin, end):
    graph = call(importer_with(x=tensor(shape), i=known(np.array(index))), "Gather", ["x", "i"], axis=axis)
    sliced = list(shape)
    sliced[axis] = 1
    assert "y_slice" not in graph
    assert list(graph.nodes["y"].items()) == [
        ("op", "slice"), ("input", "x"), ("axes", list(range(len(shape)))), ("begin", begin), ("end", end),
        ("datatype", np.dtype("float32")), ("format", "none"), ("output_shape", sliced)]


def test_gather_of_many_indices_from_an_unknown_tensor_is_refused():
    importer = importer_with(x=tensor([4, 16]), i=known(np.array([0, 2])))
    with pytest.raises(ValueError, match="Unable to import Gather y"):
        call(importer, "Gather", ["x", "i"])
    assert "y" not in importer.nxgraph


def test_gather_with_unknown_indices_is_refused():
    importer = importer_with(x=tensor([4, 16]), i=tensor([1], dtype="int64"))
    with pytest.raises(ValueError, match="Unable to determine Gather op output."):
        call(importer, "Gather", ["x", "i"])
    assert "y" not in importer.nxgraph and "y_slice" not in importer.nxgraph


def test_gather_refuses_a_result_too_large_to_compute():
    importer = importer_with(c=known(np.zeros([1, 20000], "int8")), i=known(np.zeros([20000], "int64")))
    with pytest.raises(ValueError, match="too large to compute"):
        call(importer, "Gather", ["c", "i"], axis=0)
