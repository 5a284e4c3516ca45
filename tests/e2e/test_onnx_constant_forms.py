"""A Constant gives its value as a tensor, a sparse tensor, a number, a list of numbers, text or a
list of texts. Every form converts to onnxruntime's numbers: a single number is a scalar (a Gather by
it drops its axis), a list is a vector (a Reshape target, Squeeze axes), and where a node gives more
than one, the first in its order is the one onnxruntime reads. Text nothing reads is dropped; text that leads to
an output is refused in one line."""
import numpy as np
import pytest
from onnx import AttributeProto, helper

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model, run_command


def constant(output, *attributes):
    """A Constant whose attributes are `attributes` ((name, value) pairs), in that order."""
    node = helper.make_node("Constant", [], [output])
    node.attribute.extend(helper.make_attribute(name, value) for name, value in attributes)
    return node


def read_by(op_type, constant_attributes, *inputs, **attributes):
    """x [1, 3, 4, 4] and the Constant c through one `op_type` node to y."""
    return model([constant("c", *constant_attributes), helper.make_node(op_type, list(inputs), ["y"], **attributes)],
                 [1, 3, 4, 4], opset=13)


@pytest.mark.parametrize("onnx_model", [
    read_by("Mul", [("value_float", -1.5)], "x", "c"),
    read_by("Add", [("value_floats", [0.5, -1.0, 2.0, 4.0])], "x", "c"),
    read_by("Gather", [("value_int", 2)], "x", "c", axis=1),
    read_by("Gather", [("value_ints", [2])], "x", "c", axis=1),
    read_by("Reshape", [("value_ints", [1, 12, 4])], "x", "c"),
    read_by("Squeeze", [("value_ints", [0])], "x", "c"),
    read_by("Add", [("sparse_value", helper.make_sparse_tensor(helper.make_tensor("v", 1, [2], [1.5, -2.0]),
                                                               helper.make_tensor("i", 7, [2], [1, 3]), [4]))],
            "x", "c"),
    read_by("Mul", [("value_float", 3.0), ("value", helper.make_tensor("v", 1, [1], [-2.0]))], "x", "c"),
    read_by("Mul", [("value", helper.make_tensor("v", 1, [1], [-2.0])), ("value_float", 3.0)], "x", "c"),
], ids=["value_float", "value_floats", "value_int drops the axis", "value_ints keeps it", "value_ints as a shape",
        "value_ints as axes", "sparse_value", "value_float before value", "value before value_float"])
def test_every_constant_form_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format="none")


def beside_a_relu(*nodes, outputs=()):
    """x [1, 3, 4, 4] through a Relu to y, with `nodes`; the string tensors `outputs` are given out after y."""
    onnx_model = model([helper.make_node("Relu", ["x"], ["y"]), *nodes], [1, 3, 4, 4], opset=13)
    onnx_model.graph.output.extend(helper.make_tensor_value_info(name, 8, None) for name in outputs)
    return onnx_model


TEXTS = [("value_string", b"cat"), ("value_strings", [b"cat", b"dog"])]


@pytest.mark.parametrize("form", TEXTS, ids=[name for name, _ in TEXTS])
def test_text_that_nothing_reads_is_dropped(form, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(beside_a_relu(constant("labels", form)), tmp_path, capsys)


@pytest.mark.parametrize("form", TEXTS, ids=[name for name, _ in TEXTS])
def test_text_that_leads_to_an_output_is_refused(form, tmp_path, capsys):
    identity = helper.make_node("Identity", ["labels"], ["named"])
    status, printed, _, out = run_command(beside_a_relu(constant("labels", form), identity, outputs=["named"]),
                                          tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: Node labels holds string data, which a KFM file cannot store\n"


def test_constant_of_shape_without_a_value_fills_with_float32_zeros(tmp_path, capsys):
    shape = ("s", np.array([1, 3, 4, 4], np.int64))
    onnx_model = model([helper.make_node("ConstantOfShape", ["s"], ["zeros"]),
                        helper.make_node("Add", ["x", "zeros"], ["sum"]), helper.make_node("Relu", ["sum"], ["y"])],
                       [1, 3, 4, 4], [shape], opset=13)
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


def with_empty_list(form, node, shape, opset=13, between=()):
    """The Constant c giving an empty list as `form`, read by `node` (through the nodes `between`), which
    gives y from x of `shape`."""
    constant_node = constant("c")
    constant_node.attribute.append(helper.make_attribute(form, [], attr_type=getattr(AttributeProto, form[6:].upper())))
    return model([constant_node, *between, node], shape, opset=opset)


# Axes or a shape given as an empty list are read for what they are: no entries.
@pytest.mark.parametrize("onnx_model", [
    with_empty_list("value_ints", helper.make_node("Squeeze", ["x", "c"], ["y"]), [1, 3, 1, 4]),
    with_empty_list("value_ints", helper.make_node("ReduceMean", ["x", "c"], ["y"]), [1, 3, 4, 4], opset=18),
], ids=["Squeeze axes", "ReduceMean axes"])
def test_an_empty_list_read_as_known_values_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format="none")


# As a layer's data it would make a file that does not evaluate (x of one value broadcasts to
# its empty shape). Through an Identity or a Cast the list is the Constant's still.
@pytest.mark.parametrize("form,node,between", [
    ("value_floats", helper.make_node("Add", ["x", "c"], ["y"]), ()),
    ("value_ints", helper.make_node("Add", ["x", "c"], ["y"]), ()),
    ("value_floats", helper.make_node("Add", ["x", "i"], ["y"]), [helper.make_node("Identity", ["c"], ["i"])]),
    ("value_ints", helper.make_node("Add", ["x", "f"], ["y"]), [helper.make_node("Cast", ["c"], ["f"], to=1)]),
    ("value_floats", helper.make_node("Add", ["x", "f"], ["y"]),
     [helper.make_node("Identity", ["c"], ["i"]), helper.make_node("Cast", ["i"], ["f"], to=1)]),
    ("value_floats", helper.make_node("Add", ["x", "e"], ["y"]), [helper.make_node("Concat", ["c", "c"], ["e"], axis=0)]),
], ids=["value_floats added", "value_ints added", "value_floats through an Identity", "value_ints through a Cast",
        "value_floats through an Identity and a Cast", "value_floats joined to itself"])
def test_an_empty_list_read_as_data_is_refused_naming_the_constant(form, node, between, tmp_path, capsys):
    status, printed, _, out = run_command(with_empty_list(form, node, [1], between=between), tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: Constant c gives an empty %s, which node y reads as data\n" % form


def test_an_empty_list_given_out_is_refused_naming_the_constant(tmp_path, capsys):
    joined = helper.make_node("Concat", ["c", "c"], ["e"], axis=0)
    onnx_model = with_empty_list("value_floats", helper.make_node("Identity", ["x"], ["y"]), [4], between=[joined])
    onnx_model.graph.output.append(helper.make_tensor_value_info("e", 1, None))
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == "Cannot convert: Constant c gives an empty value_floats as a model output\n"


def joined_to_x(piece, axis=0):
    """y: x and the initializer e holding `piece` joined along `axis`; x has e's shape but 4 at the axis."""
    shape = list(piece.shape)
    shape[axis] = 4
    return model([helper.make_node("Concat", ["x", "e"], ["y"], axis=axis)], shape, [("e", piece)])


def sliced_to_nothing(shape, axis, pieces, source="x"):
    """y: `pieces` joined along `axis`, where s is `source` sliced to none of its entries along that axis
    (a computed piece of no values) and x is of `shape`; a source other than x is x's Sigmoid."""
    bounds = [("starts", np.array([1], np.int64)), ("ends", np.array([1], np.int64)),
              ("axes", np.array([axis], np.int64))]
    nodes = [helper.make_node("Slice", [source, "starts", "ends", "axes"], ["s"]),
             helper.make_node("Concat", pieces, ["y"], axis=axis)]
    if source != "x":
        nodes.insert(0, helper.make_node("Sigmoid", ["x"], [source]))
    return model(nodes, shape, bounds)


# A piece of no values, known or computed at run time, adds nothing to what onnxruntime gives.
@pytest.mark.parametrize("onnx_model,input_format", [
    (with_empty_list("value_floats", helper.make_node("Concat", ["x", "c"], ["y"], axis=0), [4]), "none"),
    (with_empty_list("value_floats", helper.make_node("Concat", ["c", "x", "c"], ["y"], axis=0), [4]), "none"),
    (with_empty_list("value_floats", helper.make_node("Concat", ["x", "i"], ["y"], axis=0), [4],
                     between=[helper.make_node("Identity", ["c"], ["i"])]), "none"),
    (with_empty_list("value_ints", helper.make_node("Concat", ["x", "f"], ["y"], axis=0), [4],
                     between=[helper.make_node("Cast", ["c"], ["f"], to=1)]), "none"),
    (with_empty_list("value_floats", helper.make_node("Concat", ["x", "e"], ["y"], axis=0), [4],
                     between=[helper.make_node("Concat", ["c", "c"], ["e"], axis=0)]), "none"),
    (joined_to_x(np.zeros([0], np.float32)), "none"),
    (joined_to_x(np.zeros([1, 0, 3, 3], np.float32), axis=1), "nchw"),
    (sliced_to_nothing([4, 3], 0, ["s", "x"]), "none"),
    (sliced_to_nothing([1, 3, 4, 4], 2, ["x", "s", "x"]), "nchw"),
    (sliced_to_nothing([1, 3, 4, 4], 1, ["s", "x"], source="h"), "nchw"),
], ids=["value_floats after x", "value_floats on both sides", "through an Identity", "value_ints through a Cast",
        "all pieces empty, joined again", "an initializer of no values", "channels of no values",
        "rows sliced to none", "a slice of no rows between two", "channels of a sigmoid sliced to none"])
def test_an_empty_piece_of_a_concat_converts_to_onnxruntimes_numbers(onnx_model, input_format, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format=input_format)
