"""Transpose permutes the shape and the layout tag."""
import re

import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor

FIVE_DIM_ERROR = "Unable to handle, 5-dim layer y, please trim the model before this node."


@pytest.mark.parametrize("data,perm,axes,output_shape,fmt", [
    (tensor([1, 3, 224, 224], "nchw"), [0, 2, 3, 1], [0, 2, 3, 1], [1, 224, 224, 3], "nhwc"),
    (tensor([1, 224, 224, 3], "nhwc"), [0, 3, 1, 2], [0, 3, 1, 2], [1, 3, 224, 224], "nchw"),
    (tensor([1, 3, 224, 224]), [0, 2, 3, 1], [0, 2, 3, 1], [1, 224, 224, 3], "none"),
    (tensor([2, 3]), [1, 0], [1, 0], [3, 2], "none"),
    # Without perm the dimensions are reversed.
    (tensor([2, 3, 4]), None, [2, 1, 0], [4, 3, 2], "none"),
    (tensor([2, 3, 4]), [1, 0], [1, 0, 2], [3, 2, 4], "none"),
])
def test_records(data, perm, axes, output_shape, fmt):
    attributes = {} if perm is None else {"perm": perm}
    graph = call(importer_with(x=data), "Transpose", ["x"], **attributes)
    assert list(graph.nodes["y"].items()) == [("op", "transpose"), ("input", "x"), ("axes", axes),
                                              ("datatype", np.dtype("float32")), ("format", fmt),
                                              ("output_shape", output_shape)]
    assert list(graph.predecessors("y")) == ["x"]


@pytest.mark.parametrize("data", [tensor([1, 2, 3, 4, 5]), tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5])])
def test_five_dimensions_keep_the_full_shape_and_permutation_aside(data):
    graph = call(importer_with(x=data), "Transpose", ["x"], perm=[0, 1, 3, 4, 2])
    record = graph.nodes["y"]
    assert record["output_shape"] == [2, 4, 5, 3]
    assert record["base_shape"] == [1, 2, 4, 5, 3]
    assert record["base_axes"] == [0, 1, 3, 4, 2]
    assert record["axes"] == [0, 2, 3, 1]


@pytest.mark.parametrize("shape", [[1, 2, 3, 4, 5], [1, 1, 3, 4, 5]])
def test_five_dimensions_that_move_the_leading_one_are_refused(shape):
    importer = importer_with(x=tensor(shape))
    with pytest.raises(ValueError, match=FIVE_DIM_ERROR) as refused:
        call(importer, "Transpose", ["x"], perm=[1, 0, 2, 3, 4])
    assert "y" in importer.nxgraph
    # the note says why
    assert refused.value.__notes__ == ["perm [1, 0, 2, 3, 4] moves the leading 1 of %s from the front; the file "
                                       "holds data of more than four dimensions without that 1" % shape]


# A broadcast lends 5-D data the tag of its 4-D operand: it names no dimension of it.
@pytest.mark.parametrize("data", [tensor([1, 2, 3, 4, 5], "nchw"),
                                  tensor([2, 3, 4, 5], "nchw", base_shape=[1, 2, 3, 4, 5])])
def test_a_tag_of_another_rank_than_the_data_is_not_permuted(data):
    record = call(importer_with(x=data), "Transpose", ["x"], perm=[0, 1, 2, 4, 3]).nodes["y"]
    assert record["format"] == "none"
    assert (record["output_shape"], record["axes"]) == ([2, 3, 5, 4], [0, 1, 3, 2])


@pytest.mark.parametrize("data,perm", [(tensor([2, 3]), [0, 1, 2]), (tensor([2, 3]), [0, 2])])
def test_permutations_outside_the_input_are_index_errors(data, perm):
    importer = importer_with(x=data)
    with pytest.raises(IndexError):
        call(importer, "Transpose", ["x"], perm=perm)
    assert "y" not in importer.nxgraph


# A known value would otherwise reach numpy's transpose, which names nothing.
@pytest.mark.parametrize("data,perm,named", [
    (tensor([2, 3, 4]), [0, 0, 2], "perm [0, 0, 2] names axis 0"),
    # the entries past perm's own keep their places, and the line shows where that leads
    (tensor([2, 3, 4]), [2], "perm [2] (completed to [2, 1, 2]) names axis 2"),
    (known(np.zeros([2, 3, 4], "float32")), [1, 1, 0], "perm [1, 1, 0] names axis 1"),
])
def test_permutations_naming_an_axis_twice_are_refused(data, perm, named):
    importer = importer_with(x=data)
    with pytest.raises(IndexError, match=r"^Transpose node y: %s twice; it is not a "
                       r"permutation of its input's 3 dimensions$" % re.escape(named)):
        call(importer, "Transpose", ["x"], perm=perm)
    assert "y" not in importer.nxgraph


def test_quantization_is_carried_unmoved():
    quantized = dict(quant_scale=np.array([0.5], "float32"), zero_point=np.array([0], "int8"), quant_axis=1)
    graph = call(importer_with(x=tensor([1, 3, 4, 4], "nchw", "int8", **quantized)), "Transpose", ["x"],
                 perm=[0, 2, 3, 1])
    assert {key: graph.nodes["y"][key] for key in quantized} == quantized


def test_constants_are_folded():
    graph = call(importer_with(c=known(np.array([[1, 2, 3], [4, 5, 6]], "int32"))), "Transpose", ["c"], perm=[1, 0])
    assert graph.nodes["y"]["output_shape"] == [3, 2]
    assert_value(graph.nodes["y"], [[1, 4], [2, 5], [3, 6]], "int32")


def test_a_five_dimensional_constant_folds_in_its_full_shape():
    value = np.arange(120, dtype="float32").reshape(1, 2, 3, 4, 5)
    stored = known(value.reshape(2, 3, 4, 5), base_shape=[1, 2, 3, 4, 5])
    graph = call(importer_with(c=stored), "Transpose", ["c"], perm=[0, 1, 3, 4, 2])
    assert_value(graph.nodes["y"], value.transpose(0, 1, 3, 4, 2).reshape(2, 4, 5, 3))
