"""Constant, ConstantOfShape, Shape, Cast and Mod: values known while importing."""
import warnings

import numpy as np
import pytest
from onnx import AttributeProto, TensorProto, helper, numpy_helper

from onnx_handler_graphs import assert_value, call, importer_with, known, tensor, without_arrays
from onnx_models import model, run, value_info


def float_scalar():
    return helper.make_tensor("v", TensorProto.FLOAT, [], [2.5])


def raw_matrix():
    return helper.make_tensor("v", TensorProto.FLOAT, [2, 3], np.arange(6, dtype="<f4").tobytes(), raw=True)


def int8_in_int32_data():
    return helper.make_tensor("v", TensorProto.INT8, [2], [-1, 127])


def raw_float16():
    return helper.make_tensor("v", TensorProto.FLOAT16, [2], np.array([1.5, -2], "<f2").tobytes(), raw=True)


def empty():
    return helper.make_tensor("v", TensorProto.FLOAT, [0], [])


@pytest.mark.parametrize("make,expected", [
    (float_scalar, np.array([2.5], "float32")),
    (raw_matrix, np.arange(6, dtype="float32").reshape(2, 3)),
    (int8_in_int32_data, np.array([-1, 127], "int8")),
    (raw_float16, np.array([1.5, -2], "float16")),
    (empty, np.zeros([0], "float32")),
])
def test_constant_values(make, expected):
    graph = call(importer_with(), "Constant", [], value=make())
    record = graph.nodes["y"]
    assert list(without_arrays(record).items()) == [("op", "constant"), ("datatype", expected.dtype),
                                                    ("format", "none"), ("output_shape", list(expected.shape))]
    assert list(record)[-1] == "np_tensor"
    assert_value(record, expected)
    assert list(graph.predecessors("y")) == []


def constant_node(*attributes):
    """A Constant writing y whose attributes are `attributes` ((name, value) pairs or attributes), in order."""
    node = helper.make_node("Constant", [], ["y"])
    node.attribute.extend(pair if isinstance(pair, AttributeProto) else helper.make_attribute(*pair)
                          for pair in attributes)
    return node


@pytest.mark.parametrize("attribute,expected,scalar", [
    (("value_float", 2.5), np.array([2.5], "float32"), True),
    (("value_floats", [1.5, -2.0]), np.array([1.5, -2], "float32"), False),
    (helper.make_attribute("value_floats", [], attr_type=AttributeProto.FLOATS), np.zeros([0], "float32"), False),
    (("value_int", -7), np.array([-7], "int64"), True),
    (("value_ints", [1, 48]), np.array([1, 48], "int64"), False),
], ids=["value_float", "value_floats", "no floats", "value_int", "value_ints"])
def test_constant_values_given_as_numbers(attribute, expected, scalar):
    importer = importer_with()
    importer.import_Constant(constant_node(attribute))
    graph = importer.nxgraph
    record = graph.nodes["y"]
    assert list(without_arrays(record).items()) == [("op", "constant"), ("datatype", expected.dtype),
                                                    ("format", "none"), ("output_shape", list(expected.shape))]
    assert_value(record, expected)
    # a scalar unsqueezed at 0 keeps its one entry; a vector gains a dimension
    call(importer, "Unsqueeze", ["y"], ["u"], axes=[0])
    assert graph.nodes["u"]["output_shape"] == ([1] if scalar else [1, *expected.shape])


@pytest.mark.parametrize("attributes,expected", [
    ([("value_ints", [3, 4]), ("value", helper.make_tensor("v", TensorProto.FLOAT, [1], [2.0]))],
     np.array([3, 4], "int64")),
    ([("value", helper.make_tensor("v", TensorProto.FLOAT, [1], [2.0])), ("value_ints", [3, 4])],
     np.array([2.0], "float32")),
    ([("sparse", 1), ("value_float", 0.5), ("value_int", 2)], np.array([0.5], "float32")),
], ids=["value_ints first", "value first", "after another attribute"])
def test_a_constant_takes_the_first_of_its_value_attributes(attributes, expected):
    importer = importer_with()
    importer.import_Constant(constant_node(*attributes))
    assert_value(importer.nxgraph.nodes["y"], expected)


def sparse(indices, dims, values=(1.5, -2.0), index_type=TensorProto.INT64):
    """A sparse tensor of `dims` holding float32 `values` at `indices` (offsets, or rows of coordinates)."""
    indices = np.asarray(indices)
    return helper.make_sparse_tensor(helper.make_tensor("v", TensorProto.FLOAT, [len(values)], list(values)),
                                     helper.make_tensor("i", index_type, list(indices.shape), indices.ravel()), dims)


@pytest.mark.parametrize("value,expected", [
    (sparse([1, 5], [2, 3]), [[0, 1.5, 0], [0, 0, -2]]),
    (sparse([5, 1], [2, 3]), [[0, -2, 0], [0, 0, 1.5]]),
    (sparse([[0, 1], [1, 2]], [2, 3]), [[0, 1.5, 0], [0, 0, -2]]),
    (sparse([1, 5], [2, 3], index_type=TensorProto.INT32), [[0, 1.5, 0], [0, 0, -2]]),
    (sparse(np.zeros([0], np.int64), [2, 2], values=()), [[0, 0], [0, 0]]),
    (sparse([0], [], values=(1.5,)), [1.5]),
], ids=["offsets", "offsets in any order", "coordinates", "int32 offsets", "no values", "no dimensions"])
def test_sparse_constants_hold_their_values_at_their_indices(value, expected):
    importer = importer_with()
    importer.import_Constant(constant_node(("sparse_value", value)))
    record = importer.nxgraph.nodes["y"]
    assert record["output_shape"] == list(np.shape(expected))
    assert_value(record, np.array(expected, "float32"))


@pytest.mark.parametrize("value,message", [
    (sparse([1, 6], [2, 3]), "^Tensor y has index 6 outside its dims \\[2, 3\\]$"),
    (sparse([-1, 2], [2, 3]), "^Tensor y has index -1 outside its dims \\[2, 3\\]$"),
    (sparse([[0, 3], [1, 2]], [2, 3]), "^Tensor y has index 3 outside its dims \\[2, 3\\]$"),
    (sparse([1, 2, 3], [2, 3]), "^Tensor y has indices of shape \\[3\\] for 2 values in 2 dimensions$"),
    (sparse(np.zeros([1, 0], np.int64), [], values=(1.5,)),
     "^Tensor y has indices of shape \\[1, 0\\] for 1 values in 0 dimensions$"),
    (sparse(np.zeros([0], np.int64), [-2, 3], values=()), "^Tensor y has a negative size in its dims \\[-2, 3\\]$"),
], ids=["offset past the end", "negative offset", "coordinate past its dimension", "more indices than values",
        "coordinates of no dimensions", "negative size"])
def test_sparse_constants_with_indices_outside_them_are_refused(value, message):
    importer = importer_with()
    with pytest.raises(ValueError, match=message):
        importer.import_Constant(constant_node(("sparse_value", value)))
    assert "y" not in importer.nxgraph


@pytest.mark.parametrize("attributes,error,message", [
    ([], ValueError, "^Unable to import Constant y: it has no value tensor$"),
    ([("other", [1, 2])], ValueError, "^Unable to import Constant y: it has no value tensor$"),
    ([("value_strings", [b"a", b"b"])], ValueError, "^Node y holds string data, which a KFM file cannot store$"),
    ([("value_string", b"a")], ValueError, "^Node y holds string data, which a KFM file cannot store$"),
    ([("value_ints", 1.5)], ValueError, "^Attribute value_ints of node y is not a list of integers$"),
], ids=["no attribute", "another attribute", "value_strings", "value_string", "value_ints of a float"])
def test_constants_without_a_value_of_numbers_are_refused(attributes, error, message):
    # On its own the handler cannot tell that nothing reads the text, so text is refused here.
    importer = importer_with()
    with pytest.raises(error, match=message):
        importer.import_Constant(constant_node(*attributes))
    assert "y" not in importer.nxgraph


def test_constant_of_an_element_type_outside_the_table_is_a_key_error():
    with pytest.raises(KeyError):
        call(importer_with(), "Constant", [], value=helper.make_tensor("v", TensorProto.BFLOAT16, [1], [1.0]))


def test_constant_of_shape_fills_the_shape_with_batch_for_open_sizes():
    # a -1 stands for an open size while an input leaves more than one open
    importer = importer_with(batch=2, x=tensor([-1, 3, -1]), s=known(np.array([-1, 3, -1], "int64")))
    importer.input_names.append("x")
    graph = call(importer, "ConstantOfShape", ["s"], value=numpy_helper.from_array(np.array([7], "int32")))
    record = graph.nodes["y"]
    assert record["output_shape"] == [2, 3, 2]
    assert record["datatype"] == np.dtype("int32")
    assert_value(record, np.full([2, 3, 2], 7, "int32"))
    assert list(graph.predecessors("y")) == []


def test_constant_of_shape_without_a_value_fills_with_float32_zeros():
    graph = call(importer_with(s=known(np.array([2, 3], "int64"))), "ConstantOfShape", ["s"])
    record = graph.nodes["y"]
    assert (record["op"], record["datatype"], record["output_shape"]) == ("constant", np.dtype("float32"), [2, 3])
    assert_value(record, np.zeros([2, 3], "float32"))


@pytest.mark.parametrize("shape_record,attributes,error,message", [
    (tensor([3], dtype="int64"), {"value": numpy_helper.from_array(np.array([0.0], "float32"))}, ValueError,
     "Unable to import ConstantOfShape, cannot determine shape"),
    (known(np.array([100000, 100000], "int64")), {"value": numpy_helper.from_array(np.array([0.0], "float32"))},
     ValueError, r"ConstantOfShape y: a value of shape \[100000, 100000\] is too large to compute"),
    # onnxruntime refuses a negative size; with no input open, a -1 is the model's own
    (known(np.array([-1, 4], "int64")), {}, ValueError,
     r"^ConstantOfShape y: its shape \[-1, 4\] has a negative size$"),
    (known(np.array([0, 2 ** 31], "int64")), {}, ValueError,
     r"^ConstantOfShape y: its shape \[0, 2147483648\] has a size past 2147483647, the largest a KFM file holds$"),
])
def test_constant_of_shape_refusals(shape_record, attributes, error, message):
    importer = importer_with(s=shape_record)
    with pytest.raises(error, match=message):
        call(importer, "ConstantOfShape", ["s"], **attributes)
    assert "y" not in importer.nxgraph


def strings(*values):
    return helper.make_tensor("v", TensorProto.STRING, [len(values)], list(values))


# Strings are refused before a value is built: ConstantOfShape's shape would
# otherwise be refused as too large to compute. A handler called on its own
# does not know that nothing reads its value, so it refuses.
@pytest.mark.parametrize("op,inputs,attributes", [
    ("Constant", [], {"value": strings(b"abc", b"")}),
    ("ConstantOfShape", ["s"], {"value": strings(b"a" * 200)}),
    ("Cast", ["c"], {"to": TensorProto.STRING}),
], ids=["Constant", "ConstantOfShape", "Cast"])
def test_string_values_are_refused_at_the_node(op, inputs, attributes):
    importer = importer_with(s=known(np.array([100000, 100000], "int64")), c=known(np.array([1.5], "float32")))
    with pytest.raises(ValueError, match="^Node y holds string data, which a KFM file cannot store$"):
        call(importer, op, inputs, **attributes)
    assert "y" not in importer.nxgraph


def test_a_string_fill_that_nothing_reads_is_dropped_before_it_is_filled():
    # onnxruntime has no string ConstantOfShape, so no end-to-end comparison runs this one
    shape = numpy_helper.from_array(np.array([100000, 100000], "int64"), "s")
    nodes = [helper.make_node("ConstantOfShape", ["s"], ["c"], value=strings(b"a" * 200)),
             helper.make_node("Relu", ["x"], ["y"])]
    _, (graph, _, outputs) = run(model(nodes, [value_info("x", [1, 4])], [value_info("y", None)], [shape]))
    assert outputs == ["y"] and "c" not in graph


@pytest.mark.parametrize("input_name,shape,attributes,expected", [
    ("x", [-1, 3, 224, 224], {}, [-1, 3, 224, 224]),
    # A model input named "input" is read like any other.
    ("input", [2, 5], {}, [2, 5]),
    ("x", [2, 3, 4, 5], {"start": 1}, [3, 4, 5]),
    ("x", [2, 3, 4, 5], {"end": -1}, [2, 3, 4]),
    ("x", [2, 3, 4, 5], {"start": -10, "end": 10}, [2, 3, 4, 5]),
    ("x", [2, 3, 4, 5], {"start": 3, "end": 1}, []),
])
def test_shape_values(input_name, shape, attributes, expected):
    graph = call(importer_with(**{input_name: tensor(shape)}), "Shape", [input_name], **attributes)
    record = graph.nodes["y"]
    assert without_arrays(record) == dict(op="constant", datatype=np.dtype("int64"), format="none",
                                          output_shape=[len(expected)])
    assert_value(record, expected, "int64")
    assert list(graph.predecessors("y")) == []


def test_cast_of_a_constant_converts_its_value_and_keeps_the_node():
    graph = call(importer_with(c=known(np.array([1.7, -1.7], "float32"))), "Cast", ["c"], to=TensorProto.INT32)
    record = graph.nodes["y"]
    assert list(without_arrays(record).items()) == [("op", "cast"), ("x", "c"), ("datatype", np.dtype("int32")),
                                                    ("format", "none"), ("output_shape", [2])]
    assert_value(record, [1, -1], "int32")
    assert list(graph.predecessors("y")) == ["c"]


@pytest.mark.parametrize("attributes,datatype", [({"to": TensorProto.FLOAT16}, "float16"), ({}, "float32")])
def test_cast_of_an_unknown_tensor_has_no_value(attributes, datatype):
    graph = call(importer_with(x=tensor([1, 3], fmt="nchw")), "Cast", ["x"], **attributes)
    record = graph.nodes["y"]
    assert record["datatype"] == np.dtype(datatype)
    assert record["output_shape"] == [1, 3]
    assert "np_tensor" not in record


def relu_then_cast(to, *more_outputs):
    """x -> Relu r -> Cast c (to `to`) -> Relu y; `more_outputs` are further graph outputs."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Cast", ["r"], ["c"], to=to),
             helper.make_node("Relu", ["c"], ["y"])]
    outputs = [value_info(name, None) for name in ("y",) + more_outputs]
    return run(model(nodes, [value_info("x", [1, 3])], outputs))[1][0]


def test_a_cast_to_the_type_it_has_is_read_as_its_input():
    graph = relu_then_cast(TensorProto.FLOAT)
    assert "r" not in graph and graph.nodes["c"]["op"] == "relu" and graph.nodes["y"]["x"] == "c"
    assert list(graph.predecessors("c")) == ["x"]
    # an input read elsewhere too stays, beside its clone
    graph = relu_then_cast(TensorProto.FLOAT, "r")
    assert graph.nodes["r"]["op"] == graph.nodes["c"]["op"] == "relu"
    assert list(graph.predecessors("c")) == ["x"] and not graph.has_edge("r", "c")


def test_a_cast_of_a_model_input_to_its_type_reads_it_through_a_reshape():
    graph = call(importer_with(x=tensor([1, 3], dtype="uint8")), "Cast", ["x"], to=TensorProto.UINT8)
    assert without_arrays(graph.nodes["y"]) == dict(op="reshape", input="x", datatype=np.dtype("uint8"),
                                                    format="none", output_shape=[1, 3])
    assert list(graph.predecessors("y")) == ["x"]


def test_a_cast_that_changes_the_type_at_run_time_stays_a_cast():
    graph = relu_then_cast(TensorProto.INT32)
    assert graph.nodes["c"]["op"] == "cast" and graph.nodes["c"]["datatype"] == np.dtype("int32")


@pytest.mark.parametrize("dividend,divisor,fmod,expected", [
    ([7], [3], 0, [1]),
    ([-7], [3], 0, [2]),
    ([7], [-3], 0, [-2]),
    ([7], [0], 0, [0]),
    ([-7], [3], 1, [-1]),
    (np.array([[5, -5]], "int32"), np.array([3], "int32"), 0, np.array([[2, 1]], "int32")),
    (np.array([5.5, -5.5], "float32"), np.array([2], "float32"), 1, np.array([1.5, -1.5], "float32")),
    (np.array(7), np.array(3), 0, [1]),
])
def test_mod_values(dividend, divisor, fmod, expected):
    importer = importer_with(a=known(np.asarray(dividend)), b=known(np.asarray(divisor)))
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        graph = call(importer, "Mod", ["a", "b"], fmod=fmod)
    expected = np.asarray(expected)
    record = graph.nodes["y"]
    assert without_arrays(record) == dict(op="constant", datatype=expected.dtype, format="none",
                                          output_shape=list(expected.shape))
    assert_value(record, expected)
    assert list(graph.predecessors("y")) == []


def test_mod_refuses_a_broadcast_too_large_to_compute():
    importer = importer_with(a=known(np.ones([20000, 1], "int64")), b=known(np.ones([1, 20000], "int64")))
    with pytest.raises(ValueError, match="too large to compute"):
        call(importer, "Mod", ["a", "b"])


def test_mod_of_an_unknown_operand_is_a_key_error():
    with pytest.raises(KeyError, match="computed at run time") as error:
        call(importer_with(a=tensor([1], dtype="int64"), b=known(np.array([3]))), "Mod", ["a", "b"])
    assert error.value.args == ("np_tensor",)
