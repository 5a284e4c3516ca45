"""ONNX models whose numbers hang on the rank of a tensor compute onnxruntime's numbers once
converted, or are refused in one line naming the node: batch normalization of 3-D and 5-D data,
Gather with a one-entry index, Unsqueeze of a vector, tensors of five dimensions and the operators
that read them, and Pads that crop."""
import numpy as np
import onnx
import pytest
from onnx import helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_operator_numbers import (TO_NHWC, as_held, assert_converts_to_onnxruntimes_numbers, assert_refused,
                                       model, run_command)
from zorvane import kfmx

RNG = np.random.default_rng(11)


def values(*shape):
    return RNG.standard_normal(shape).astype(np.float32)


def ints(*entries):
    return np.array(entries, np.int64)


def statistics(channels):
    return [("scale", values(channels)), ("offset", values(channels)), ("mean", values(channels)),
            ("variance", np.abs(values(channels)) + 0.5)]


def batch_norm(data="l"):
    return helper.make_node("BatchNormalization", [data, "scale", "offset", "mean", "variance"], ["y"])


# A Linear before BatchNorm1d: the statistics run along axis 1, whatever the last extent.
RANK_MODELS = {
    "batch norm of [1, 5, 12]": model([helper.make_node("MatMul", ["x", "w"], ["l"]), batch_norm()], [1, 5, 12],
                                      statistics(5) + [("w", values(12, 6))]),
    "batch norm of [1, 5, 5]": model([helper.make_node("MatMul", ["x", "w"], ["l"]), batch_norm()], [1, 5, 5],
                                     statistics(5) + [("w", values(5, 5))]),
    "batch norm of [2, 5]": model([batch_norm("x")], [2, 5], statistics(5)),
    "gather of a [1] index, then add [2, 1]": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("Add", ["g", "c"], ["y"])], [2, 3],
        [("i", ints(2)), ("c", values(2, 1))]),
    "gather of a [1] index before a matmul": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("MatMul", ["g", "w"], ["y"])], [2, 3],
        [("i", ints(-1)), ("w", values(1, 4))]),
    "gather of a scalar index": model(
        [helper.make_node("Gather", ["x", "i"], ["g"], axis=1), helper.make_node("Add", ["g", "c"], ["y"])], [2, 3],
        [("i", np.array(1, np.int64)), ("c", values(2))]),
    "unsqueeze a vector at 0, then transpose": model(
        [helper.make_node("Unsqueeze", ["x", "a"], ["u"]), helper.make_node("Transpose", ["u"], ["y"], perm=[1, 0])],
        [6], [("a", ints(0))]),
    "unsqueeze a vector at 0, then reduce axis 1": model(
        [helper.make_node("Unsqueeze", ["x", "a"], ["u"]),
         helper.make_node("ReduceMean", ["u"], ["y"], axes=[1], keepdims=1)], [6], [("a", ints(0))]),
}


@pytest.mark.parametrize("name", RANK_MODELS)
def test_model_converts_to_onnxruntimes_numbers(name, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(RANK_MODELS[name], tmp_path, capsys, atol=1e-4)


def node(op_type, inputs, output="y", **attributes):
    return helper.make_node(op_type, inputs, [output], **attributes)


def batch_norm_chain(count, before=(), weights=()):
    """The nodes `before` (x to "l", else x itself), then `count` batch normalizations of 5 channels in a
    row, each with statistics of its own; with the initializers, `weights` among them."""
    nodes, initializers, data = list(before), list(weights), "l" if before else "x"
    for index in range(count):
        prefix, output = "n%d_" % index, "y" if index == count - 1 else "b%d" % index
        named = [(prefix + name, value) for name, value in statistics(5)]
        nodes.append(node("BatchNormalization", [data] + [name for name, _ in named], output))
        initializers += named
        data = output
    return nodes, initializers


# Batch normalization of 3-D data runs channels-last between transposes: ahead of a model input the
# transpose folds into the input, which the file then holds as [1, length, channels]; between two in
# a row the transposes cancel.
INPUT_BATCH_NORMS = {
    "one, of the input": (batch_norm_chain(1), [1, 12, 5]),
    "two in a row, of the input": (batch_norm_chain(2), [1, 12, 5]),
    "three in a row, of the input": (batch_norm_chain(3), [1, 12, 5]),
    "two in a row, after a matmul": (batch_norm_chain(2, [node("MatMul", ["x", "w"], "l")], [("w", values(12, 12))]),
                                     [1, 5, 12]),
}


@pytest.mark.parametrize("name", INPUT_BATCH_NORMS)
def test_batch_norms_of_3d_data_in_a_row_convert_to_onnxruntimes_numbers(name, tmp_path, capsys):
    (nodes, initializers), held_input = INPUT_BATCH_NORMS[name]
    onnx_model = model(nodes, [1, 5, 12], initializers)
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 0, printed.err
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    assert list(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy()) == held_input
    x = values(1, 5, 12)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    fed = x if held_input == [1, 5, 12] else x.transpose(0, 2, 1)
    np.testing.assert_allclose(evaluate(out.read_bytes(), {"x": fed})["y"], expected, rtol=1e-5, atol=1e-4)


# Conv, Mul by [1, 1, 1, 4, 4] to [1, 1, 3, 4, 4], Slice of axes 1 and 2 to s [1, 1, 2, 4, 4].
CONV_TIMES_FIVE_DIMS = [node("Conv", ["x", "w"], "c"), node("Mul", ["c", "k"], "p"),
                        node("Slice", ["p", "begin", "end", "axes"], "s")]
CONV_TIMES_FIVE_DIMS_WEIGHTS = [("w", values(3, 3, 1, 1)), ("k", values(1, 1, 1, 4, 4)), ("begin", ints(0, 1)),
                                ("end", ints(1, 3)), ("axes", ints(1, 2))]

# Five dimensions with a leading 1 are held without it, in the model's own order.
FIVE_DIM_MODELS = {
    "concat on the last axis": model([node("Concat", ["x", "x"], axis=-1)], [1, 2, 3, 4, 5]),
    "concat on axis 2": model([node("Concat", ["x", "x"], axis=2)], [1, 2, 3, 4, 5]),
    "split on the last axis": model([helper.make_node("Split", ["x"], ["y", "z"], axis=4)], [1, 2, 3, 4, 6]),
    "split of a computed tensor on axis 1": model(
        [node("Relu", ["x"], "r"), helper.make_node("Split", ["r"], ["y", "z"], axis=1)], [1, 2, 3, 4, 5]),
    "squeeze of a computed tensor": model([node("Relu", ["x"], "r"), node("Squeeze", ["r", "a"])], [1, 2, 1, 4, 5],
                                          [("a", ints(2))]),
    "flatten of a computed tensor, then matmul": model(
        [node("Relu", ["x"], "r"), node("Flatten", ["r"], "f", axis=1), node("MatMul", ["f", "w"])], [1, 2, 3, 4, 5],
        [("w", values(120, 3))]),
    "[1, 2, 1, 5, 6] times [3, 1, 1]": model([node("Mul", ["x", "c"])], [1, 2, 1, 5, 6], [("c", values(3, 1, 1))]),
    "reshape to 5-D, then slice the last axis": model(
        [node("Reshape", ["x", "s"], "r"), node("Slice", ["r", "begin", "end", "axes"])], [2, 3, 4, 5],
        [("s", ints(1, 2, 3, 4, 5)), ("begin", ints(1)), ("end", ints(3)), ("axes", ints(4))]),
    "a backward slice of 5-D data": model(
        [node("Relu", ["x"], "r"), node("Slice", ["r", "begin", "end", "axes", "steps"])], [1, 2, 3, 4, 5],
        [("begin", ints(-1, 3)), ("end", ints(-100, 0)), ("axes", ints(4, 2)), ("steps", ints(-2, -1))]),
    "conv plus a [1, 1, 3, 1, 1] constant": model([node("Conv", ["x", "w"], "c"), node("Add", ["c", "k"])],
                                                  [1, 3, 4, 4], [("w", values(3, 3, 1, 1)), ("k", values(1, 1, 3, 1, 1))]),
    "conv, unsqueeze at 0, plus a [1, 1, 3, 1, 1] constant": model(
        [node("Conv", ["x", "w"], "c"), node("Unsqueeze", ["c", "a"], "u"), node("Add", ["u", "k"])], [1, 3, 4, 4],
        [("w", values(3, 3, 1, 1)), ("a", ints(0)), ("k", values(1, 1, 3, 1, 1))]),
    "leaky relu, then concat on axis 2": model(
        [node("LeakyRelu", ["x"], "l", alpha=0.2), node("Concat", ["l", "x"], axis=2)], [1, 2, 3, 4, 5]),
    # the product takes the conv's 4-D layout tag, which the transpose does not permute
    "conv times a [1, 1, 1, 4, 4] constant, sliced, then transposed behind the leading 1": model(
        CONV_TIMES_FIVE_DIMS + [node("Transpose", ["s"], perm=[0, 3, 1, 4, 2])], [1, 3, 4, 4],
        CONV_TIMES_FIVE_DIMS_WEIGHTS),
    "a 5-D Constant node plus 5-D data": model(
        [helper.make_node("Constant", [], ["k"], value=onnx.numpy_helper.from_array(values(1, 1, 3, 1, 1))),
         node("Add", ["x", "k"])], [1, 2, 3, 4, 5]),
}


def quantized(core, shape, initializers=(), after=()):
    """x, QuantizeLinear, the nodes `core` (q to r), DequantizeLinear (to d, read by the nodes `after`, or to y)."""
    dequantized = node("DequantizeLinear", ["r", "s2", "z2"], "d" if after else "y")
    nodes = [node("QuantizeLinear", ["x", "s", "z"], "q")] + core + [dequantized] + list(after)
    scales = [("s", np.float32(0.05)), ("z", np.uint8(128)), ("s2", np.float32(0.04)), ("z2", np.uint8(120))]
    return model(nodes, shape, scales + list(initializers), microsoft=True)


def clip_bounds(low, high):
    return [("low", np.float32(low)), ("high", np.float32(high))]


QUANTIZED_WEIGHTS = [("w", np.random.default_rng(4).integers(0, 255, (5, 6)).astype(np.uint8)),
                     ("ws", np.float32(0.01)), ("wz", np.uint8(127))]
CONV_THEN_UNSQUEEZE = [node("Conv", ["x", "w"], "c"), node("Unsqueeze", ["c", "a"], "u")]
CONV_THEN_UNSQUEEZE_WEIGHTS = [("w", values(3, 3, 1, 1)), ("a", ints(0))]

# Operators whose axes, amounts or operands count the dimensions of 5-D data, on it and on
# what they give; [2, 3, 4, 5, 6] (no leading 1) is held whole.
FIVE_DIM_MODELS.update({
    "softmax on axis 1": model([node("Softmax", ["x"], axis=1)], [1, 2, 3, 4, 5]),
    "softmax on the last axis": model([node("Softmax", ["x"], axis=-1)], [1, 2, 3, 4, 5]),
    "softmax on axis 0": model([node("Softmax", ["x"], "s", axis=0), node("Concat", ["s", "x"], axis=2)],
                               [1, 2, 3, 4, 5]),
    "softmax before opset 13 on axis 4": model([node("Softmax", ["x"], axis=4)], [1, 2, 3, 4, 5], opset=11),
    "conv, unsqueeze at 0, softmax on axis 2": model(CONV_THEN_UNSQUEEZE + [node("Softmax", ["u"], axis=2)],
                                                     [1, 3, 4, 5], CONV_THEN_UNSQUEEZE_WEIGHTS),
    "softmax of [2, 3, 4, 5, 6] on axis 2": model([node("Softmax", ["x"], axis=2)], [2, 3, 4, 5, 6]),
    "clip to [0, 6], then concat on axis 1": model(
        [node("Clip", ["x", "low", "high"], "c"), node("Concat", ["c", "x"], axis=1)], [1, 2, 3, 4, 5],
        clip_bounds(0, 6)),
    "clip to [0, 6] of [2, 3, 4, 5, 6]": model([node("Clip", ["x", "low", "high"])], [2, 3, 4, 5, 6],
                                               clip_bounds(0, 6)),
    "hard swish of a TFLite model, then concat on the last axis": model(
        [node("TFL_HARD_SWISH", ["x"], "h"), node("Concat", ["h", "x"], axis=-1)], [1, 2, 3, 4, 5]),
    "quantized leaky relu": quantized(
        [helper.make_node("QLinearLeakyRelu", ["q", "s", "z", "s2", "z2"], ["r"], domain="com.microsoft", alpha=0.2)],
        [1, 2, 3, 4, 5]),
    "quantized matmul by [5, 6], then concat on axis 1": quantized(
        [node("QLinearMatMul", ["q", "s", "z", "w", "ws", "wz", "s2", "z2"], "r")], [1, 2, 3, 4, 5], QUANTIZED_WEIGHTS,
        after=[node("Concat", ["d", "d"], axis=1)]),
    "matmul by [5, 6], then concat on axis 1": model(
        [node("MatMul", ["x", "w"], "m"), node("Concat", ["m", "m"], axis=1)], [1, 2, 3, 4, 5], [("w", values(5, 6))]),
    "matmul by [1, 2, 3, 5, 6]": model([node("MatMul", ["x", "w"])], [1, 2, 3, 4, 5], [("w", values(1, 2, 3, 5, 6))]),
    "matmul of [2, 3, 4, 5] by [1, 1, 1, 5, 6]": model([node("MatMul", ["x", "w"])], [2, 3, 4, 5],
                                                      [("w", values(1, 1, 1, 5, 6))]),
    "matmul of [2, 3, 4, 5, 6] by [6, 2]": model([node("MatMul", ["x", "w"])], [2, 3, 4, 5, 6], [("w", values(6, 2))]),
    "pad axes 1 and 2": model([node("Pad", ["x", "p"])], [1, 2, 3, 4, 5], [("p", ints(0, 1, 2, 0, 0, 0, 2, 1, 0, 0))]),
    "pad listed axes 2 and 4, then slice axis 3": model(
        [node("Pad", ["x", "p", "", "a"], "t"), node("Slice", ["t", "begin", "end", "axes"])], [1, 2, 3, 4, 5],
        [("p", ints(1, 2, 0, 1)), ("a", ints(2, -1)), ("begin", ints(1)), ("end", ints(3)), ("axes", ints(3))],
        opset=18),
    "pad that crops axis 2": model([node("Pad", ["x", "p"])], [1, 2, 3, 4, 5],
                                   [("p", ints(0, 0, -1, 0, 0, 0, 0, 0, 0, 1))]),
    "pad of axis 0": model([node("Pad", ["x", "p"])], [1, 2, 3, 4, 5], [("p", ints(0, 0, 0, 0, 0, 1, 0, 0, 0, 0))]),
    "pad that crops axis 0 of [2, 3, 4, 5, 6] to 1, then relu": model(
        [node("Pad", ["x", "p"], "t"), node("Relu", ["t"])], [2, 3, 4, 5, 6],
        [("p", ints(-1, 0, 0, 0, 0, 0, 0, 0, 0, 0))]),
    "gather of a scalar index on axis 2, then add [4, 5]": model(
        [node("Gather", ["x", "i"], "g", axis=2), node("Add", ["g", "c"])], [1, 2, 3, 4, 5],
        [("i", np.array(1, np.int64)), ("c", values(4, 5))]),
    "gather of a [1] index on axis 2, then concat on axis 2": model(
        [node("Gather", ["x", "i"], "g", axis=2), node("Concat", ["g", "x"], axis=2)], [1, 2, 3, 4, 5],
        [("i", ints(-1))]),
    "gather of a scalar index on axis 0": model([node("Gather", ["x", "i"], axis=0)], [1, 2, 3, 4, 5],
                                                [("i", np.array(0, np.int64))]),
    "gather of a [1] index on axis 0 of [2, 3, 4, 5, 6], then relu": model(
        [node("Gather", ["x", "i"], "g", axis=0), node("Relu", ["g"])], [2, 3, 4, 5, 6], [("i", ints(1))]),
    "gather from a [1, 2, 1, 3, 4, 5] constant, then add": model(
        [node("Gather", ["c", "i"], "g", axis=1), node("Add", ["x", "g"])], [1, 2, 3, 4, 5],
        [("c", values(1, 2, 1, 3, 4, 5)), ("i", np.array(1, np.int64))]),
    "reduce mean over axis 1, dropped, then softmax on axis 1": model(
        [node("ReduceMean", ["x"], "r", axes=[1], keepdims=0), node("Softmax", ["r"], axis=1)], [1, 2, 3, 4, 5]),
    "reduce mean over axes 2 and 3, kept": model([node("ReduceMean", ["x"], axes=[2, 3], keepdims=1)], [1, 2, 3, 4, 5]),
    "reduce mean over axis 0, kept, then concat on axis 1": model(
        [node("ReduceMean", ["x"], "r", axes=[0], keepdims=1), node("Concat", ["r", "x"], axis=1)], [1, 2, 3, 4, 5]),
    "reduce mean over every axis, dropped": model([node("ReduceMean", ["x"], keepdims=0)], [1, 2, 3, 4, 5]),
    "reduce mean over axis 0 of [2, 3, 4, 5, 6], kept, then relu": model(
        [node("ReduceMean", ["x"], "r", axes=[0], keepdims=1), node("Relu", ["r"])], [2, 3, 4, 5, 6]),
    # the pooling tags the mean channels-first; the mean still counts its axes in the 5-D input
    "reduce mean over axis 0 of [2, 3, 4, 5, 6], dropped, then max pool": model(
        [node("ReduceMean", ["x"], "r", axes=[0], keepdims=0), node("MaxPool", ["r"], kernel_shape=[2, 2])],
        [2, 3, 4, 5, 6]),
    "identity of the input, then concat on the last axis": model(
        [node("Identity", ["x"], "i"), node("Concat", ["i", "x"], axis=-1)], [1, 2, 3, 4, 5]),
    "identity of the input, then softmax on axis 1": model(
        [node("Identity", ["x"], "i"), node("Softmax", ["i"], axis=1)], [1, 2, 3, 4, 5]),
    "slice of axis 0 of [2, 3, 4, 5, 6] to 1": model([node("Slice", ["x", "begin", "end", "axes"])], [2, 3, 4, 5, 6],
                                                    [("begin", ints(1)), ("end", ints(2)), ("axes", ints(0))]),
    "slice of axis 0 of [2, 3, 4, 5, 6] to 1, then concat on the last axis": model(
        [node("Slice", ["x", "begin", "end", "axes"], "s"), node("Concat", ["s", "s"], axis=-1)], [2, 3, 4, 5, 6],
        [("begin", ints(0)), ("end", ints(-1)), ("axes", ints(0))]),
    "split of [2, 3, 4, 5, 6] on axis 0": model([helper.make_node("Split", ["x"], ["y", "z"], axis=0)],
                                               [2, 3, 4, 5, 6]),
})

# What onnxruntime runs in place of an operator it lacks: the same graph with ONNX's own operator.
REFERENCES = {
    "hard swish of a TFLite model, then concat on the last axis": model(
        [node("HardSwish", ["x"], "h"), node("Concat", ["h", "x"], axis=-1)], [1, 2, 3, 4, 5], opset=14),
}
# Quantized results agree within one step of their output grid.
TOLERANCES = {"quantized leaky relu": 0.04 + 1e-6, "quantized matmul by [5, 6], then concat on axis 1": 0.04 + 1e-6}


def held(array, shape):
    """An ONNX array as the file holds it: five dimensions without a leading 1."""
    if array.ndim > 4:
        return array.reshape(array.shape[1:]) if array.shape[0] == 1 else array
    return as_held(array, shape)


@pytest.mark.parametrize("name", FIVE_DIM_MODELS)
def test_five_dimensions_convert_exactly(name, tmp_path, capsys):
    onnx_model = FIVE_DIM_MODELS[name]
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 0, printed.err
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(1).uniform(-4, 4, shape).astype(np.float32)
    session = reference_session(REFERENCES.get(name, onnx_model).SerializeToString())
    expected = dict(zip([o.name for o in session.get_outputs()], session.run(None, {"x": x})))
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    input_shape = tuple(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy())
    assert held(x, input_shape).shape == input_shape
    actual = evaluate(out.read_bytes(), {"x": held(x, input_shape)})
    tolerance = TOLERANCES.get(name, 1e-5)
    for output, value in expected.items():
        reference = held(value, actual[output].shape)
        assert actual[output].shape == reference.shape, output
        np.testing.assert_allclose(actual[output], reference, rtol=1e-5, atol=tolerance, err_msg=output)


REFUSED = {
    "batch norm of [1, 3, 2, 4, 4]": (model([batch_norm("x")], [1, 3, 2, 4, 4], statistics(3)),
                                      "BatchNormalization of 5-D data (x [1, 3, 2, 4, 4]) does not convert"),
}


@pytest.mark.parametrize("name", REFUSED)
def test_model_is_refused_by_name(name, tmp_path, capsys):
    onnx_model, reason = REFUSED[name]
    assert_refused(onnx_model, tmp_path, capsys, reason)


def test_a_transpose_that_moves_the_leading_one_says_so(tmp_path, capsys):
    onnx_model = model(CONV_TIMES_FIVE_DIMS + [node("Transpose", ["s"], perm=[1, 3, 0, 4, 2])], [1, 3, 4, 4],
                       CONV_TIMES_FIVE_DIMS_WEIGHTS)
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == ("Cannot convert: Unable to handle, 5-dim layer y, please trim the model before "
                           "this node. (perm [1, 3, 0, 4, 2] moves the leading 1 of [1, 1, 2, 4, 4] from the front; "
                           "the file holds data of more than four dimensions without that 1)\n")


def conv_then_pad(shape, pads):
    onnx_model = model([helper.make_node("Conv", ["x", "w"], ["c"]), helper.make_node("Pad", ["c", "p"], ["y"])], shape,
                       [("w", values(3, 3, 1, 1)), ("p", ints(*pads))])
    return onnx_model


@pytest.mark.parametrize("batch", [1, 2])
def test_negative_pad_of_height_and_width_converts_with_an_open_batch(batch, tmp_path, capsys):
    onnx_model = conv_then_pad(["n", 3, 6, 6], [0, 0, -1, -2, 0, 0, -1, 1])
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    assert convert.run_command([str(path), str(out), "--batch", str(batch)]) == 0, capsys.readouterr().err
    x = values(batch, 3, 6, 6)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    actual = evaluate(out.read_bytes(), {"x": x.transpose(TO_NHWC)})["y"]
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("shape, pads, reason", [
    ([1, 3, 4, 4], [0, 0, -4, 0, 0, 0, 4, 0],
     "its Pad crops all 4 of dimension 2, so its output [1, 3, 4, 4] holds only the pad value and reads nothing of "
     "its input; such a pad does not convert"),
    ([1, 3, 4, 4], [0, 0, -1, 0, 0, 0, -3, 1],
     "its Pad crops all 4 of dimension 2, so its output [1, 3, 0, 5] is empty; such a pad does not convert"),
])
def test_pad_that_crops_a_whole_dimension_says_what_it_does(shape, pads, reason, tmp_path, capsys):
    assert_refused(conv_then_pad(shape, pads), tmp_path, capsys, reason)


# Transposes that cancel on the way from a model input to a model output: the file keeps both names.
CANCELLING_TRANSPOSES = {
    "back to the input, its only reader": [node("Transpose", ["x"], "t", perm=[2, 0, 1]),
                                          node("Transpose", ["t"], perm=[1, 2, 0])],
    "back to the input, read elsewhere too": [node("Transpose", ["x"], "t", perm=[2, 0, 1]), node("Relu", ["x"], "r"),
                                             node("Transpose", ["t"], perm=[1, 2, 0])],
    "two unit transposes after the input's transpose": [node("Transpose", ["x"], "t", perm=[0, 2, 1]),
                                                        node("Transpose", ["t"], "u", perm=[0, 1, 2]),
                                                        node("Transpose", ["u"], perm=[0, 1, 2])],
}


@pytest.mark.parametrize("name", CANCELLING_TRANSPOSES)
def test_output_whose_transposes_cancel_keeps_its_name(name, tmp_path, capsys):
    onnx_model = model(CANCELLING_TRANSPOSES[name], [1, 12, 6])
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 0, printed.err
    x = values(1, 12, 6)
    (expected,) = reference_session(str(path)).run(None, {"x": x})
    np.testing.assert_array_equal(evaluate(out.read_bytes(), {"x": x})["y"], expected)


@pytest.mark.parametrize("shape, perm", [([4, 6], [1, 0]), ([1, 3, 4, 5], [0, 2, 3, 1])], ids=["2-D", "4-D"])
def test_two_outputs_whose_transposes_cancel_keep_their_names(shape, perm, tmp_path, capsys):
    """Relu r (a model output) -> Transpose -> its inverse y (a model output too)."""
    back = [perm.index(axis) for axis in range(len(perm))]
    onnx_model = model([node("Relu", ["x"], "r"), node("Transpose", ["r"], "t", perm=perm),
                        node("Transpose", ["t"], perm=back)], shape)
    onnx_model.graph.output.insert(0, helper.make_tensor_value_info("r", onnx.TensorProto.FLOAT, None))
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 0, printed.err
    x = values(*shape)
    expected = dict(zip(["r", "y"], reference_session(str(path)).run(None, {"x": x})))
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    held = tuple(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy())
    actual = evaluate(out.read_bytes(), {"x": as_held(x, held)})
    for name, value in expected.items():
        np.testing.assert_array_equal(actual[name], as_held(value, actual[name].shape))
