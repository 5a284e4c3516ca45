"""Identity clones its producer (a model input it reads through a reshape); Expand multiplies by a
constant of ones."""
import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor, without_arrays


def test_identity_of_a_constant_shares_its_value():
    graph = call(importer_with(c=known(np.arange(3, dtype="float32"))), "Identity", ["c"])
    assert graph.nodes["y"]["np_tensor"] is graph.nodes["c"]["np_tensor"]
    assert dict(graph.nodes["y"]) == dict(graph.nodes["c"])
    assert list(graph.predecessors("y")) == []


def test_identity_of_a_layer_reads_the_layers_inputs():
    importer = importer_with(x=tensor([1, 3, 4, 4], "nchw"), w=known(np.ones([2, 3, 1, 1], "float32")),
                             b=known(np.zeros([2], "float32")))
    graph = importer.nxgraph
    graph.add_node("conv", op="conv", input="x", filter="w", bias="b", output_shape=[1, 2, 4, 4])
    for producer in ("x", "w", "b"):
        graph.add_edge(producer, "conv")
    call(importer, "Identity", ["conv"])
    assert list(graph.nodes["y"].items()) == list(graph.nodes["conv"].items())
    assert list(graph.predecessors("y")) == ["x", "w", "b"]
    assert not graph.has_edge("conv", "y")


def test_identity_of_a_model_input_reads_it_through_a_reshape_to_its_shape():
    # a second "external" would be an input the model does not have
    graph = call(importer_with(x=tensor([1, 3, 4, 4], "nchw")), "Identity", ["x"])
    record = graph.nodes["y"]
    assert (record["op"], record["input"], record["output_shape"], record["format"]) == ("reshape", "x", [1, 3, 4, 4], "nchw")
    assert list(graph.predecessors("y")) == ["x"]


@pytest.mark.parametrize("shape,fmt,dtype,target,output_shape", [
    ([1, 3, 1, 1], "nchw", "float32", [1, 3, 4, 4], [1, 3, 4, 4]),
    ([5], "none", "int64", [2, 5], [2, 5]),
    # The ones broadcast against the input: sizes of 1 in the target keep the input's.
    ([3, 1], "none", "float32", [2, 1, 6], [2, 3, 6]),
    ([-1, 3, 1, 1], "nchw", "float32", [1, 3, 2, 2], [-1, 3, 2, 2]),
])
def test_expand_multiplies_by_ones(shape, fmt, dtype, target, output_shape):
    importer = importer_with(x=tensor(shape, fmt, dtype), s=known(np.array(target, "int64")))
    graph = call(importer, "Expand", ["x", "s"])
    ones = graph.nodes["y_zq_ones"]
    assert without_arrays(ones) == dict(op="constant", datatype=np.dtype(dtype), format="none", output_shape=target)
    assert_value(ones, np.ones(target, dtype))
    assert list(graph.nodes["y"].items()) == [("op", "mul"), ("x", "x"), ("y", "y_zq_ones"),
                                              ("datatype", np.dtype(dtype)), ("format", fmt),
                                              ("output_shape", output_shape)]
    assert list(graph.predecessors("y")) == ["x", "y_zq_ones"]
    assert list(graph.predecessors("y_zq_ones")) == []


def test_expand_of_a_constant_is_folded():
    importer = importer_with(c=known(np.array([[1], [2], [3]], "int32")), s=known(np.array([2, 1, 4], "int64")))
    graph = call(importer, "Expand", ["c", "s"])
    assert graph.nodes["y"]["output_shape"] == [2, 3, 4]
    assert_value(graph.nodes["y"], np.broadcast_to(np.array([[1], [2], [3]], "int32"), [2, 3, 4]))


def test_expand_refuses_ones_too_large_to_compute():
    importer = importer_with(x=tensor([1]), s=known(np.array([100000, 100000], "int64")))
    with pytest.raises(ValueError, match="too large to compute"):
        call(importer, "Expand", ["x", "s"])
    assert "y" not in importer.nxgraph and "y_zq_ones" not in importer.nxgraph
