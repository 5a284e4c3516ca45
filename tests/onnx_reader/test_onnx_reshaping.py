"""Reshape, Flatten, Squeeze and Unsqueeze: one "reshape" node each."""
import numpy as np
import pytest

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor, without_arrays


def family_importer(data, second):
    """An importer holding the data record `data` as "x" and, unless None, `second` (a target or
    axes) as the constant "p"; gives it and the node's inputs."""
    if second is None:
        return importer_with(x=data), ["x"]
    return importer_with(x=data, p=known(np.array(second, "int64"))), ["x", "p"]


def reshape_family(op_type, data, second=None, **attributes):
    importer, inputs = family_importer(data, second)
    return call(importer, op_type, inputs, **attributes)


@pytest.mark.parametrize("op_type,data,second,attributes,output_shape", [
    ("Reshape", tensor([1, 3, 4, 4]), [1, -1], {}, [1, 48]),
    ("Reshape", tensor([-1, 3, 4]), [0, -1], {}, [-1, 12]),
    # The size a 0 copies is part of what the -1 divides.
    ("Reshape", tensor([2, 3, 4]), [0, -1], {}, [2, 12]),
    ("Reshape", tensor([2, 3, 4]), [2, 0, 1, -1], {}, [2, 3, 1, 4]),
    ("Reshape", tensor([1, 12]), [-1, -1, 3], {}, [-1, 4, 3]),
    ("Reshape", tensor([-1, 8, 2, 2]), [-1, -1], {}, [-1, 32]),
    ("Reshape", tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), [0, 0, 3, 20], {}, [1, 2, 3, 20]),
    ("Reshape", tensor([0, 3, 4]), [3, 4, 0], {"allowzero": 1}, [3, 4, 0]),
    ("Flatten", tensor([1, 3, 4, 4]), None, {}, [1, 48]),
    ("Flatten", tensor([1, 3, 4, 4]), None, {"axis": 0}, [1, 48]),
    ("Flatten", tensor([1, 3, 4, 4]), None, {"axis": -1}, [12, 4]),
    ("Flatten", tensor([1, 3, 4, 4]), None, {"axis": 4}, [48, 1]),
    ("Flatten", tensor([-1, 512, 7, 7]), None, {"axis": 1}, [-1, 25088]),
    # An open batch leaves its product open rather than negative.
    ("Flatten", tensor([-1, 3, 4, 4]), None, {"axis": 2}, [-1, 16]),
    # Positions count on the full shape of an input the 5-D rule cut.
    ("Flatten", tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), None, {"axis": 1}, [1, 120]),
    ("Flatten", tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), None, {"axis": 2}, [2, 60]),
    ("Squeeze", tensor([2, 1, 4, 5], base_shape=[1, 2, 1, 4, 5]), [2], {}, [1, 2, 4, 5]),
    ("Squeeze", tensor([2, 1, 4, 5], base_shape=[1, 2, 1, 4, 5]), None, {}, [2, 4, 5]),
    ("Squeeze", tensor([1, 3, 1, 5]), None, {}, [3, 5]),
    ("Squeeze", tensor([1, 3, 1, 5]), None, {"axes": [-2]}, [1, 3, 5]),
    ("Squeeze", tensor([1, 3, 1, 5]), [0], {}, [3, 1, 5]),
    ("Unsqueeze", tensor([3, 4]), [0], {}, [1, 3, 4]),
    ("Unsqueeze", tensor([3, 4]), None, {"axes": [3, 1]}, [3, 1, 4, 1]),
    ("Unsqueeze", tensor([3, 4]), [-1], {}, [3, 4, 1]),
    ("Unsqueeze", tensor([5]), [0], {}, [1, 5]),
    ("Unsqueeze", tensor([5]), [1], {}, [5, 1]),
    ("Unsqueeze", tensor([]), [0], {}, [1]),
])
def test_output_shapes(op_type, data, second, attributes, output_shape):
    graph = reshape_family(op_type, data, second, **attributes)
    record = graph.nodes["y"]
    assert list(record.items())[:5] == [("op", "reshape"), ("input", "x"), ("datatype", np.dtype("float32")),
                                        ("format", "none"), ("output_shape", output_shape)]
    assert "base_shape" not in record
    assert list(graph.predecessors("y")) == ["x"]
    assert "np_tensor" not in record


def test_reshape_to_five_dimensions_keeps_the_full_shape_aside():
    value = np.arange(120, dtype="float32")
    graph = reshape_family("Reshape", known(value), [1, 2, 3, 4, 5])
    record = graph.nodes["y"]
    assert record["output_shape"] == [2, 3, 4, 5]
    assert record["base_shape"] == [1, 2, 3, 4, 5]
    assert_value(record, value.reshape(2, 3, 4, 5))


# A result of more than four dimensions is held by the 5-D rule when its first is 1, else as it is.
@pytest.mark.parametrize("op_type,data,second,output_shape,base_shape", [
    ("Unsqueeze", tensor([1, 2, 3, 4]), [0], [1, 2, 3, 4], [1, 1, 2, 3, 4]),
    ("Unsqueeze", tensor([2, 3, 4, 5], base_shape=[1, 2, 3, 4, 5]), [3], [2, 3, 1, 4, 5], [1, 2, 3, 1, 4, 5]),
    ("Squeeze", tensor([2, 3, 1, 4, 5], base_shape=[1, 2, 3, 1, 4, 5]), [3], [2, 3, 4, 5], [1, 2, 3, 4, 5]),
    ("Unsqueeze", tensor([3, 4, 5]), [1, 4], [3, 1, 4, 5, 1], None),
])
def test_squeeze_and_unsqueeze_of_long_shapes(op_type, data, second, output_shape, base_shape):
    record = reshape_family(op_type, data, second).nodes["y"]
    assert (record["output_shape"], record.get("base_shape")) == (output_shape, base_shape)


@pytest.mark.parametrize("op_type,data,second,attributes,error,message,added", [
    ("Reshape", tensor([2, 3, 4]), [5, -1], {}, ValueError, "Improper Reshape", False),
    ("Reshape", tensor([2, 3, 4, 5]), [2, 1, 3, 4, 5], {}, ValueError,
     "Unable to handle, 5-dim layer y, please trim the model before this node.", True),
    ("Reshape", tensor([2, 3]), [0, 0, 0], {}, IndexError, None, False),
    ("Flatten", tensor([1, 3, 4, 4]), None, {"axis": 5}, IndexError, None, False),
    ("Squeeze", tensor([1, 3]), [2], {}, IndexError, None, False),
    ("Unsqueeze", tensor([3, 4]), [1, -3], {}, ValueError, "Unsqueeze y names an axis twice", False),
    ("Reshape", tensor([2, 3]), None, {}, IndexError, None, False),
])
def test_refusals(op_type, data, second, attributes, error, message, added):
    importer, inputs = family_importer(data, second)
    with pytest.raises(error, match=message):
        call(importer, op_type, inputs, **attributes)
    assert ("y" in importer.nxgraph) == added


def test_a_target_that_is_not_known_is_a_key_error():
    importer = importer_with(x=tensor([2, 3]), p=tensor([2], dtype="int64"))
    with pytest.raises(KeyError):
        call(importer, "Reshape", ["x", "p"])


QUANTIZED = dict(quant_scale=np.array([0.5], "float32"), zero_point=np.array([3], "int8"), quant_axis=1)


# Reshape and Flatten pass on any quantization; Squeeze and Unsqueeze that of integers only
@pytest.mark.parametrize("op_type,second,dtype,carried", [
    ("Reshape", [1, -1], "int8", True), ("Flatten", None, "int8", True), ("Squeeze", [0], "int8", True),
    ("Unsqueeze", [0], "int8", True), ("Reshape", [1, -1], "float32", True), ("Squeeze", [0], "float32", False),
    ("Unsqueeze", [0], "float32", False),
])
def test_quantization_is_carried_by_the_reshaping_nodes(op_type, second, dtype, carried):
    graph = reshape_family(op_type, tensor([1, 6, 2], dtype=dtype, **QUANTIZED), second)
    record = graph.nodes["y"]
    assert all((key in record) == carried for key in QUANTIZED)
    if carried:
        assert record["quant_scale"] is QUANTIZED["quant_scale"] and record["quant_axis"] == 1


@pytest.mark.parametrize("op_type,value,second,attributes,expected", [
    ("Flatten", [[1, 2], [3, 4]], None, {"axis": 0}, [[1, 2, 3, 4]]),
    ("Reshape", np.arange(6).reshape(2, 3), [3, -1], {}, np.arange(6).reshape(3, 2)),
    ("Squeeze", [[[7, 8]]], None, {}, [7, 8]),
    ("Unsqueeze", [7, 8], [1], {}, [[7], [8]]),
    ("Unsqueeze", [7, 8], [0], {}, [[7, 8]]),
    ("Unsqueeze", 7, [0], {}, [7]),
    ("Unsqueeze", 7, [0, 1], {}, [[7]]),
])
def test_constants_are_folded(op_type, value, second, attributes, expected):
    graph = reshape_family(op_type, known(np.array(value, "int64")), second, **attributes)
    record = graph.nodes["y"]
    assert record["output_shape"] == list(np.shape(expected))
    assert_value(record, expected, "int64")
    assert without_arrays(record)["op"] == "reshape"
