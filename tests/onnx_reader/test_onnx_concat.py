"""Concat joins its inputs along one axis."""
import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor


@pytest.mark.parametrize("records,inputs,axis,output_shape,fmt", [
    ({"a": tensor([1, 3, 8, 8], "nchw")}, ["a"], 1, [1, 3, 8, 8], "nchw"),
    ({"a": tensor([1, 3, 8, 8], "nchw"), "b": tensor([1, 3, 8, 5], "nchw")}, ["a", "b"], -1, [1, 3, 8, 13], "nchw"),
    ({"a": tensor([1, 8, 8, 3], "nhwc"), "b": tensor([1, 8, 8, 2], "nhwc")}, ["a", "b"], 3, [1, 8, 8, 5], "nhwc"),
    ({"a": tensor([1, 3, 8, 8], "nchw"), "b": tensor([1, 2, 8, 8])}, ["a", "b"], 1, [1, 5, 8, 8], "none"),
    ({"a": tensor([1, 3, 8, 8], "nchw")}, ["a", "a"], 1, [1, 6, 8, 8], "nchw"),
    ({"a": tensor([-1, 3]), "b": tensor([-1, 2])}, ["a", "b"], 1, [-1, 5], "none"),
])
def test_records(records, inputs, axis, output_shape, fmt):
    graph = call(importer_with(**records), "Concat", inputs, axis=axis)
    record = graph.nodes["y"]
    assert list(record.items()) == [("op", "concat"), ("values", inputs), ("axis", axis % len(output_shape)),
                                    ("datatype", np.dtype("float32")), ("format", fmt),
                                    ("output_shape", output_shape)]
    assert list(graph.predecessors("y")) == list(dict.fromkeys(inputs))


def test_five_dimensions_keep_the_full_shape_and_axis_aside():
    five = tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5])
    graph = call(importer_with(a=five, b=five), "Concat", ["a", "b"], axis=2)
    record = graph.nodes["y"]
    assert (record["output_shape"], record["base_shape"], record["base_axis"], record["axis"]) == (
        [2, 6, 4, 5], [1, 2, 6, 4, 5], 2, 1)


def test_five_dimensions_joined_on_the_leading_one_are_refused():
    five = tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5])
    importer = importer_with(a=five, b=five)
    with pytest.raises(ValueError, match="Unable to handle, 5-dim layer y, please trim the model before this node."):
        call(importer, "Concat", ["a", "b"], axis=0)
    assert "y" in importer.nxgraph


def test_inputs_that_disagree_off_the_axis_are_refused():
    importer = importer_with(a=tensor([1, 3, 8, 8]), b=tensor([1, 3, 4, 8]))
    with pytest.raises(ValueError, match="Cannot join shapes"):
        call(importer, "Concat", ["a", "b"], axis=1)


def test_known_inputs_are_folded_in_the_first_inputs_element_type():
    importer = importer_with(a=known(np.array([[1, 2]], "int64")), b=known(np.array([[3, 4]], "int64")),
                             x=tensor([1, 2], dtype="int64"))
    graph = call(importer, "Concat", ["a", "b"], axis=0)
    assert graph.nodes["y"]["output_shape"] == [2, 2]
    assert_value(graph.nodes["y"], [[1, 2], [3, 4]], "int64")
    graph = call(importer, "Concat", ["a", "x"], ["z"], axis=0)
    assert "np_tensor" not in graph.nodes["z"]


def test_five_dimensional_constants_fold_in_their_full_shape():
    value = np.arange(120, dtype="float32").reshape(1, 2, 3, 4, 5)
    stored = known(value.reshape(2, 3, 4, 5), base_shape=[1, 2, 3, 4, 5])
    graph = call(importer_with(a=stored), "Concat", ["a", "a"], axis=4)
    assert_value(graph.nodes["y"], np.concatenate([value, value], axis=4).reshape(2, 3, 4, 10))


def test_a_join_too_large_to_compute_is_left_to_run_time():
    graph = call(importer_with(a=known(np.zeros([1 << 20], "int8"))), "Concat", ["a"] * 200, axis=0)
    assert graph.nodes["y"]["output_shape"] == [200 << 20]
    assert "np_tensor" not in graph.nodes["y"]
