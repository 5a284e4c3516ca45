"""Valid models the reader cannot convert end in an error that names the operator behind it:
an operator without a handler is reported as not supported, and the operator that reads
what it did not make fails naming the tensor, that operator and itself, worded as the ONNX
reader words it; a model output nothing made names its operator; an operand of the wrong
rank names the operator that reads it."""
import numpy as np
import pytest

from op_models import build, op, t
from zorvane_kfm.tflite_reader import TFLiteImporter

# Operators without a handler, each over x [1, 4, 4, 3] with the operand it takes (their options,
# which the reader's schema does not hold, are left at their defaults).
UNSUPPORTED = {
    "MINIMUM": ({"c": t([1, 4, 4, 3], data=np.zeros(48))}, ["x", "c"], [1, 4, 4, 3], None, {}),
    "GATHER": ({"i": t([1], "INT32", data=[0])}, ["x", "i"], [1, 4, 4, 3], None, {}),
    "MIRROR_PAD": ({"p": t([4, 2], "INT32", data=[0, 0, 1, 1, 1, 1, 0, 0])}, ["x", "p"], [1, 6, 6, 3], None, {}),
    "SUM": ({"a": t([1], "INT32", data=[3])}, ["x", "a"], [1, 4, 4, 1], "ReducerOptions", {"keep_dims": True}),
    "REDUCE_MAX": ({"a": t([1], "INT32", data=[3])}, ["x", "a"], [1, 4, 4, 1], "ReducerOptions",
                   {"keep_dims": True}),
}


def unsupported_then_relu(code, to_output=False):
    """x -> code -> m -> RELU -> y, or x -> code -> m, the model's output, when `to_output`."""
    operands, inputs, shape, options_type, options = UNSUPPORTED[code]
    tensors = {"x": t([1, 4, 4, 3]), **operands, "m": t(shape), "y": t(shape)}
    operators = [op(code, inputs, ["m"], options_type, **options)]
    if to_output:
        del tensors["y"]
    else:
        operators.append(op("RELU", ["m"], ["y"]))
    return build(tensors, operators)


@pytest.mark.parametrize("code", sorted(UNSUPPORTED))
def test_an_operator_reading_what_an_unsupported_one_did_not_make_names_both(code, capsys):
    with pytest.raises(KeyError) as error:
        TFLiteImporter(unsupported_then_relu(code)).run()
    assert capsys.readouterr().out.splitlines() == [f"Operation {code} not supported"]
    assert str(error.value) == f"tensor m was not imported: {code} node m has no handler; node y (RELU) needs it"
    assert not hasattr(error.value, "__notes__")


@pytest.mark.parametrize("code", sorted(UNSUPPORTED))
def test_a_model_output_an_unsupported_operator_did_not_make_names_it(code, capsys):
    with pytest.raises(ValueError) as error:
        TFLiteImporter(unsupported_then_relu(code, to_output=True)).run()
    assert str(error.value) == ("Model output m was not imported (its operator is not supported); "
                                "request other outputs with subgraph_names")
    assert error.value.__notes__ == [f"{code} node m has no handler"]


def test_a_handler_that_gives_up_is_named_as_such(capsys):
    """A batch-to-space of a block known only at run time is reported by its own handler."""
    tensors = {"x": t([4, 2, 2, 1]), "block": t([2], "INT32"), "crops": t([2, 2], "INT32", [0, 0, 0, 0]),
               "b": t([1, 4, 4, 1]), "y": t([1, 4, 4, 1])}
    model = build(tensors, [op("BATCH_TO_SPACE_ND", ["x", "block", "crops"], ["b"]), op("RELU", ["b"], ["y"])])
    with pytest.raises(KeyError) as error:
        TFLiteImporter(model).run()
    assert capsys.readouterr().out.splitlines() == ["Operation BATCH_TO_SPACE_ND not supported"]
    assert str(error.value) == ("tensor b was not imported: BATCH_TO_SPACE_ND node b could not convert it (see any "
                                "warning above); node y (RELU) needs it")


@pytest.mark.parametrize("code, options_type, operands, shape, message", [
    ("CONV_2D", "Conv2DOptions", {"w": t([2, 1, 1, 3], data=np.ones(6)), "bias": t([2], data=[0, 0])}, [1, 1, 3],
     "The convolution input needs a shape of 4 entries, not [1, 1, 3]"),
    ("DEPTHWISE_CONV_2D", "DepthwiseConv2DOptions", {"w": t([1, 1, 1, 3], data=np.ones(3)),
                                                     "bias": t([3], data=[0, 0, 0])}, [1, 1, 3],
     "The convolution input needs a shape of 4 entries, not [1, 1, 3]"),
    ("MAX_POOL_2D", "Pool2DOptions", {}, [1, 3], "The pooling input needs a shape of 4 entries, not [1, 3]"),
])
def test_an_operand_of_too_few_dimensions_names_the_operator_that_reads_it(code, options_type, operands, shape,
                                                                           message, capsys):
    tensors = {"x": t([1, 3]), "s": t([len(shape)], "INT32", data=shape), "r": t(shape), **operands,
               "y": t([1, 1, 1, 2])}
    window = {"filter_width": 1, "filter_height": 1} if code == "MAX_POOL_2D" else {}
    operators = [op("RESHAPE", ["x", "s"], ["r"]),
                 op(code, ["r", *operands], ["y"], options_type, padding="VALID", stride_w=1, stride_h=1, **window)]
    with pytest.raises(ValueError) as error:
        TFLiteImporter(build(tensors, operators)).run()
    assert str(error.value) == message
    assert error.value.__notes__ == [f"{code} node y reads it from r"]
