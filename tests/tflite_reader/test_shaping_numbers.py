"""Single tensor-shaping operators on hand-written models, converted and run through the
NumPy evaluator against the interpreter: shape and numbers."""
import numpy as np
import pytest

from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

RNG = np.random.default_rng(34)


def assert_converts_as_the_interpreter(model, x_shape):
    x = RNG.standard_normal(x_shape).astype(np.float32)
    expected = interpreter_output(model, x)
    got = converted_output(model, x)
    assert got.shape == expected.shape
    np.testing.assert_allclose(got, expected, rtol=1e-6, atol=1e-6)


def strided_slice(x_shape, begin, end, strides, **options):
    n = len(begin)
    return build({"x": t(x_shape), "begin": t([n], "INT32", data=begin), "end": t([n], "INT32", data=end),
                  "strides": t([n], "INT32", data=strides), "y": t(None)},
                 [op("STRIDED_SLICE", ["x", "begin", "end", "strides"], ["y"], "StridedSliceOptions", **options)])


@pytest.mark.parametrize("begin, end, strides, masks", [
    ([-1, 1, 1, 0], [1, 2, 2, 1], [1, 1, 1, 1], {}),
    ([0, -3, 0, 0], [1, 3, 2, 1], [1, 1, 1, 1], {}),
    ([0, 3, 0, 0], [1, 2, 4, 1], [1, 1, 1, 1], dict(begin_mask=2)),
    ([0, 1, 0, 0], [1, 3, 4, 1], [1, 2, 3, 1], {}),
    ([0, -2, 1, 0], [1, 9, 2, 1], [1, 1, 1, 1], dict(shrink_axis_mask=2)),
], ids=["negative begin up to the end", "negative begin", "masked begin", "strides", "shrunk axis"])
def test_strided_slice_end_as_an_offset_of_begin(begin, end, strides, masks, capsys):
    assert_converts_as_the_interpreter(strided_slice([1, 4, 4, 1], begin, end, strides, offset=True, **masks),
                                       [1, 4, 4, 1])


@pytest.mark.parametrize("begin, end, strides, taken", [
    ([0, -3, 0, 0], [1, 6, 4, 1], [1, 1, 1, 1], "takes 6 entries from index -3 with stride 1 of a dimension of 4"),
    ([0, -6, 0, 0], [1, 3, 4, 1], [1, 1, 1, 1], "takes 3 entries from index -6 with stride 1 of a dimension of 4"),
    ([0, 0, 0, 0], [1, 0, 4, 1], [1, 1, 1, 1], "takes 0 entries from index 0 with stride 1 of a dimension of 4"),
    ([0, 3, 0, 0], [1, -2, 4, 1], [1, -1, 1, 1], "takes -2 entries from index 3 with stride -1 of a dimension of 4"),
    ([0, 4, 0, 0], [1, 2, 4, 1], [1, 1, 1, 1], "takes 2 entries from index 4 with stride 1 of a dimension of 4"),
    ([0, 2, 0, 0], [1, 5, 4, 1], [1, 1, 1, 1], "takes 5 entries from index 2 with stride 1 of a dimension of 4"),
], ids=["past the end from a negative begin", "before the first entry", "no entries", "backwards", "after the last entry",
        "past the end"])
def test_strided_slice_offset_outside_a_forward_range_is_refused(begin, end, strides, taken, capsys):
    with pytest.raises(ValueError, match=rf"^Strided slice y {taken} \(end as an offset of begin\): only a forward "
                                         r"range inside the dimension converts\.$"):
        TFLiteImporter(strided_slice([1, 4, 4, 1], begin, end, strides, offset=True)).run()


def test_strided_slice_offset_with_a_masked_end_is_refused(capsys):
    with pytest.raises(ValueError, match=r"^Strided slice y masks the end of its dimension 1 while its end is an "
                                         r"offset of begin: the interpreter's kernels disagree on that mask, so it is "
                                         r"not converted\.$"):
        TFLiteImporter(strided_slice([2, 6, 2], [0, 1, 0], [2, 2, 2], [1, 1, 1], offset=True, end_mask=2)).run()


@pytest.mark.parametrize("x_shape", [[1], [1, 1], []], ids=["vector", "matrix", "scalar"])
@pytest.mark.parametrize("after", [None, [3]], ids=["output", "broadcast"])
def test_reshape_to_a_scalar_through_a_shape_without_entries(x_shape, after, capsys):
    tensors = {"x": t(x_shape), "shape": t([0], "INT32", data=[]), "s": t([])}
    operators = [op("RESHAPE", ["x", "shape"], ["s"])]
    if after is not None:
        tensors.update(c=t(after, data=RNG.standard_normal(after)), y=t(after))
        operators.append(op("ADD", ["s", "c"], ["y"], "AddOptions"))
    assert_converts_as_the_interpreter(build(tensors, operators), x_shape)


# The interpreter reads the shape operand only when it is an int32 vector, else
# the options, where a lone 0 stands for a scalar as older files write it.
@pytest.mark.parametrize("x_shape, operand, new_shape", [
    ([1], None, [0]),
    ([1, 1, 1], None, [0]),
    ([1, 3, 4, 4], ("INT64", [6, 8]), [8, 6]),
    ([1, 3, 4, 4], ("INT32", [6, 8]), [8, 6]),
], ids=["one value to a lone 0", "a matrix of one value to a lone 0", "int64 operand", "int32 operand"])
def test_reshape_takes_the_shape_the_interpreter_takes(x_shape, operand, new_shape, capsys):
    tensors, inputs = {"x": t(x_shape)}, ["x"]
    if operand is not None:
        type_, values = operand
        tensors["shape"] = t([len(values)], type_, data=values)
        inputs.append("shape")
    tensors["y"] = t(None)
    assert_converts_as_the_interpreter(build(tensors, [op("RESHAPE", inputs, ["y"], "ReshapeOptions",
                                                          new_shape=new_shape)]), x_shape)


def test_a_constant_without_entries_read_as_data_is_refused_by_name(capsys):
    model = build({"x": t([2, 3]), "e": t([2, 0], data=[]), "y": t([2, 3])},
                  [op("CONCATENATION", ["e", "x"], ["y"], "ConcatenationOptions", axis=1)])
    with pytest.raises(ValueError, match=r"^Constant e holds no entries \(shape \[2, 0\]\) and node y \(concat\) reads "
                                         r"it as data: a tensor without entries is not converted\.$"):
        TFLiteImporter(model).run()


SCALARS = {"c": t([], data=[2.0]), "d": t([], data=[-0.5]), "s": t([])}
SCALAR_SUM = op("ADD", ["c", "d"], ["s"], "AddOptions")


@pytest.mark.parametrize("scalar", ["c", "s"], ids=["stored scalar", "sum of two scalars"])
@pytest.mark.parametrize("tensors, operators, x_shape", [
    ({"z": t([0], "INT32"), "tail": t([2], "INT32", data=[2, 3]), "shape": t([2], "INT32"), "x": t([6]), "r": t([2, 3]),
      "axis": t([1], "INT32", data=[0]), "y": t([3])},
     [op("SHAPE", ["SCALAR"], ["z"], "ShapeOptions", out_type="INT32"),
      op("CONCATENATION", ["z", "tail"], ["shape"], "ConcatenationOptions", axis=0), op("RESHAPE", ["x", "shape"], ["r"]),
      op("MEAN", ["r", "axis"], ["y"], "ReducerOptions", keep_dims=False)], [6]),
    ({"axis": t([1], "INT32", data=[0]), "e": t([1]), "x": t([2]), "y": t([3])},
     [op("EXPAND_DIMS", ["SCALAR", "axis"], ["e"]), op("CONCATENATION", ["e", "x"], ["y"], "ConcatenationOptions", axis=0)],
     [2]),
], ids=["shape", "expand_dims"])
def test_operators_that_read_a_rank_see_a_scalar_without_dimensions(scalar, tensors, operators, x_shape, capsys):
    operators = [dict(o, inputs=[scalar if n == "SCALAR" else n for n in o["inputs"]]) for o in operators]
    model = build({**SCALARS, **tensors}, [SCALAR_SUM, *operators])
    assert_converts_as_the_interpreter(model, x_shape)


@pytest.mark.parametrize("axis, other_axis, perm", [(3, 0, None), (0, 3, None), (1, 2, None), (3, 0, [1, 2, 3, 0]),
                                                    (3, 3, [0, 1, 2, 3])],
                         ids=["last beside first, unread", "first beside last, unread", "middle axes, unread",
                              "last beside first, both read", "same axis, both read"])
def test_two_packs_of_one_tensor(axis, other_axis, perm, capsys):
    """Each PACK gives the tensor its own axis, whether or not the other PACK's result is read."""
    tensors = {"x": t([1, 8, 2]), "p": t(None), "q": t(None)}
    operators = [op("PACK", ["x", "x"], ["p"], "PackOptions", values_count=2, axis=axis),
                 op("PACK", ["x", "x"], ["q"], "PackOptions", values_count=2, axis=other_axis)]
    outputs = ["p"]
    if perm:
        tensors.update(perm=t([4], "INT32", data=perm), r=t(None), y=t(None))
        operators += [op("TRANSPOSE", ["q", "perm"], ["r"]), op("ADD", ["p", "r"], ["y"], "AddOptions")]
        outputs = ["y"]
    assert_converts_as_the_interpreter(build(tensors, operators, outputs=outputs), [1, 8, 2])
