"""Geometry the interpreter refuses before it runs a model, or runs to an output without values:
pooling windows, strides and dilations below 1, operands that do not broadcast, a resize of other
than 4-D data or to other than two positive sizes, and a resize to more values than a tensor
holds. Each is refused naming the operator and its node, where LiteRT refuses it too; its nearest
neighbour that LiteRT runs converts to LiteRT's numbers."""
import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

import convert
from op_models import build, op, t
from tflite_models import converted_output, interpreter_output
from zorvane_kfm.tflite_reader import TFLiteImporter

RNG = np.random.default_rng(7)
IN = [1, 8, 8, 2]


def weights(shape):
    return RNG.uniform(-1, 1, shape).astype(np.float32)


def pool(window, stride=(1, 1), padding="VALID", code="MAX_POOL_2D", in_shape=IN):
    return build({"x": t(list(in_shape)), "y": t([1, 1, 1, 2])},
                 [op(code, ["x"], ["y"], "Pool2DOptions", padding=padding, filter_height=window[0],
                     filter_width=window[1], stride_h=stride[0], stride_w=stride[1])])


def conv(dilation=(1, 1), stride=(1, 1), padding="SAME", code="CONV_2D", kernel=(3, 3), rng=RNG):
    depthwise = code == "DEPTHWISE_CONV_2D"
    filter_shape = [1, *kernel, 2] if depthwise else [3, *kernel, 2]
    channels = filter_shape[3] if depthwise else filter_shape[0]
    options = "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions"
    return build({"x": t(IN), "w": t(filter_shape, data=rng.uniform(-1, 1, filter_shape).astype(np.float32)),
                  "b": t([channels], data=rng.uniform(-1, 1, [channels]).astype(np.float32)),
                  "y": t([1, 8, 8, channels])},
                 [op(code, ["x", "w", "b"], ["y"], options, padding=padding, stride_h=stride[0],
                     stride_w=stride[1], dilation_h_factor=dilation[0], dilation_w_factor=dilation[1])])


def transpose_conv(stride, out=None):
    out = out or [1, 4 * max(stride[0], 1), 4 * max(stride[1], 1), 2]
    return build({"shape": t([4], "INT32", out), "w": t([2, 3, 3, 2], data=weights([2, 3, 3, 2])),
                  "x": t([1, 4, 4, 2]), "y": t(out)},
                 [op("TRANSPOSE_CONV", ["shape", "w", "x"], ["y"], "TransposeConvOptions", padding="SAME",
                     stride_h=stride[0], stride_w=stride[1])])


def binary(code, x_shape, y_shape):
    return build({"x": t(x_shape), "c": t(y_shape, data=weights(y_shape) + 2), "y": t(x_shape)},
                 [op(code, ["x", "c"], ["y"], code.title() + "Options")])


def prelu(slopes):
    return build({"x": t([1, 4, 4, 8]), "c": t(slopes, data=weights(slopes)), "y": t([1, 4, 4, 8])},
                 [op("PRELU", ["x", "c"], ["y"])])


def resize(sizes, in_shape=(1, 3, 5, 2), code="RESIZE_BILINEAR"):
    options = "ResizeBilinearOptions" if code == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions"
    return build({"x": t(list(in_shape)), "size": t([len(sizes)], "INT32", list(sizes)), "y": t([1, 1, 1, 2])},
                 [op(code, ["x", "size"], ["y"], options)])


WANTS_ONE = ", where the interpreter needs 1 or more"
TWO_SIZES = ", where the interpreter takes two sizes: a height and a width"
CASES = [
    # (refused model, its refusal, the neighbour LiteRT runs)
    (lambda: pool((2, -1)), "MAX_POOL_2D node y has a window of 2 x -1" + WANTS_ONE, lambda: pool((2, 1))),
    (lambda: pool((-24, 3)), "MAX_POOL_2D node y has a window of -24 x 3" + WANTS_ONE, lambda: pool((1, 3))),
    (lambda: pool((0, 3), padding="SAME", code="AVERAGE_POOL_2D"),
     "AVERAGE_POOL_2D node y has a window of 0 x 3" + WANTS_ONE,
     lambda: pool((1, 3), padding="SAME", code="AVERAGE_POOL_2D")),
    (lambda: pool((2, 2), (2, -1)), "MAX_POOL_2D node y has a stride of 2 x -1" + WANTS_ONE,
     lambda: pool((2, 2), (2, 1))),
    (lambda: pool((2, 2), (0, 1)), "MAX_POOL_2D node y has a stride of 0 x 1" + WANTS_ONE,
     lambda: pool((2, 2), (1, 1))),
    (lambda: pool((2, 2), in_shape=[8, 8, 2]),
     "The pooling input needs a shape of 4 entries, not [8, 8, 2] (MAX_POOL_2D node y reads it from x)",
     lambda: pool((2, 2), in_shape=[1, 8, 8, 2])),
    (lambda: conv(dilation=(0, 1)), "CONV_2D node y has a dilation of 0 x 1" + WANTS_ONE, lambda: conv((1, 1))),
    (lambda: conv(dilation=(1, -1), padding="VALID"), "CONV_2D node y has a dilation of 1 x -1" + WANTS_ONE,
     lambda: conv((1, 2), padding="VALID")),
    (lambda: conv(stride=(-1, 1)), "CONV_2D node y has a stride of -1 x 1" + WANTS_ONE, lambda: conv(stride=(2, 1))),
    (lambda: conv(stride=(1, 0)), "CONV_2D node y has a stride of 1 x 0" + WANTS_ONE, lambda: conv(stride=(1, 1))),
    (lambda: conv(dilation=(-2, 1), code="DEPTHWISE_CONV_2D"),
     "DEPTHWISE_CONV_2D node y has a dilation of -2 x 1" + WANTS_ONE,
     lambda: conv(dilation=(2, 1), code="DEPTHWISE_CONV_2D")),
    (lambda: conv(stride=(1, -2), code="DEPTHWISE_CONV_2D"),
     "DEPTHWISE_CONV_2D node y has a stride of 1 x -2" + WANTS_ONE,
     lambda: conv(stride=(1, 2), code="DEPTHWISE_CONV_2D")),
    (lambda: transpose_conv((0, 2)), "TRANSPOSE_CONV node y has a stride of 0 x 2" + WANTS_ONE,
     lambda: transpose_conv((1, 2))),
    (lambda: transpose_conv((2, -1)), "TRANSPOSE_CONV node y has a stride of 2 x -1" + WANTS_ONE,
     lambda: transpose_conv((2, 2))),
    (lambda: binary("ADD", [64], [8]), "ADD node y reads x of shape [64] and c of shape [8], which do not broadcast",
     lambda: binary("ADD", [64], [1])),
    (lambda: binary("MUL", [1, 4, 4, 2], [1, 1, 1, 8]),
     "MUL node y reads x of shape [1, 4, 4, 2] and c of shape [1, 1, 1, 8], which do not broadcast",
     lambda: binary("MUL", [1, 4, 4, 8], [1, 1, 1, 8])),
    (lambda: binary("SUB", [1, 4, 4, 8], [3, 8]),
     "SUB node y reads x of shape [1, 4, 4, 8] and c of shape [3, 8], which do not broadcast",
     lambda: binary("SUB", [1, 4, 4, 8], [4, 8])),
    (lambda: binary("DIV", [1, 4, 4, 8], [4, 3, 8]),
     "DIV node y reads x of shape [1, 4, 4, 8] and c of shape [4, 3, 8], which do not broadcast",
     lambda: binary("DIV", [1, 4, 4, 8], [4, 1, 8])),
    (lambda: prelu([6]), "PRELU node y reads x of shape [1, 4, 4, 8] and c of shape [6], which do not broadcast",
     lambda: prelu([8])),
    (lambda: resize([0, 4]), "RESIZE_BILINEAR node y has a size of 0 x 4" + WANTS_ONE, lambda: resize([1, 4])),
    (lambda: resize([3, -2], code="RESIZE_NEAREST_NEIGHBOR"),
     "RESIZE_NEAREST_NEIGHBOR node y has a size of 3 x -2" + WANTS_ONE,
     lambda: resize([3, 2], code="RESIZE_NEAREST_NEIGHBOR")),
    (lambda: resize([6, 7, 2]), "RESIZE_BILINEAR node y resizes to [6, 7, 2]" + TWO_SIZES, lambda: resize([6, 7])),
    (lambda: resize([6]), "RESIZE_BILINEAR node y resizes to [6]" + TWO_SIZES, lambda: resize([6, 6])),
    (lambda: resize([6, 7], in_shape=[3, 5, 2], code="RESIZE_NEAREST_NEIGHBOR"),
     "RESIZE_NEAREST_NEIGHBOR node y reads x of shape [3, 5, 2], where the interpreter resizes 4-D data only",
     lambda: resize([6, 7], in_shape=[1, 3, 5, 2], code="RESIZE_NEAREST_NEIGHBOR")),
]
IDS = ["window -1", "window -24", "window 0 SAME", "pool stride -1", "pool stride 0", "3-D pool", "dilation 0",
       "dilation -1 VALID", "conv stride -1", "conv stride 0", "depthwise dilation -2", "depthwise stride -2", "transposed stride 0",
       "transposed stride -1", "ADD [64] [8]", "MUL channels", "SUB rows", "DIV columns", "PRELU slopes",
       "resize to 0", "nearest to -2", "three sizes", "one size", "3-D resize"]


def litert_gives_values(model):
    """Whether LiteRT prepares and runs the model to an output that holds values."""
    try:
        interpreter = Interpreter(model_content=bytes(model))
        interpreter.allocate_tensors()
        for detail in interpreter.get_input_details():
            interpreter.set_tensor(detail["index"], np.zeros(detail["shape"], detail["dtype"]))
        interpreter.invoke()
    except RuntimeError:
        return False
    return interpreter.get_tensor(interpreter.get_output_details()[0]["index"]).size > 0


@pytest.mark.parametrize("refused, message, neighbour", CASES, ids=IDS)
def test_geometry_the_interpreter_refuses_is_refused_by_name(refused, message, neighbour, capsys):
    model = refused()
    with pytest.raises(ValueError) as error:
        TFLiteImporter(model).run()
    notes = ["(%s)" % note for note in getattr(error.value, "__notes__", [])]
    assert " ".join([str(error.value), *notes]) == message
    assert not litert_gives_values(model)

    runs = neighbour()
    x = RNG.standard_normal(Interpreter(model_content=runs).get_input_details()[0]["shape"]).astype(np.float32)
    np.testing.assert_allclose(converted_output(runs, x), interpreter_output(runs, x), rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("code", ["CONV_2D", "DEPTHWISE_CONV_2D"])
@pytest.mark.parametrize("kernel, dilation, padding", [
    ((1, 1), (0, 0), "SAME"), ((1, 1), (-1, 1), "VALID"), ((1, 3), (0, 1), "SAME"), ((1, 3), (0, 1), "VALID"),
    ((3, 1), (1, 0), "SAME"), ((1, 3), (-1, 2), "SAME")],
    ids=["1x1 0 x 0", "1x1 -1 x 1", "1x3 0 x 1 SAME", "1x3 0 x 1 VALID", "3x1 1 x 0", "1x3 -1 x 2"])
def test_a_dilation_below_1_is_refused_along_a_kernel_one_position_long_too(code, kernel, dilation, padding):
    """LiteRT refuses such a layer. TFLite Micro runs it, but its SAME padding along the other axis
    drops to 0 when one dilation is 0 (a 1x3 kernel reads one column off), unlike any dilation of 1
    or more: no file carries TFLite Micro's numbers for every kernel, so none is written."""
    model = conv(dilation, padding=padding, code=code, kernel=kernel)
    with pytest.raises(ValueError) as error:
        TFLiteImporter(model).run()
    assert str(error.value) == "%s node y has a dilation of %d x %d%s" % (code, *dilation, WANTS_ONE)
    assert not litert_gives_values(model)


# Sizes a resize or a transposed convolution takes from a value: 2^31 - 1 rows of 21 values ask
# for 168 GiB in a 416-byte file. LiteRT is not run on these: only the memory it cannot find
# would stop it. As many values as a 32-bit count holds are imported.
TOO_LARGE = [
    (lambda: resize([2 ** 31 - 1, 21], in_shape=[1, 2, 2, 1]),
     "RESIZE_BILINEAR node y has the shape [1, 2147483647, 21, 1], more values than the 2147483647 the "
     "interpreter counts in a tensor",
     lambda: resize([2 ** 31 - 1, 1], in_shape=[1, 2, 2, 1]), [1, 2 ** 31 - 1, 1, 1]),
    (lambda: resize([65536, 65536], in_shape=[1, 2, 2, 1], code="RESIZE_NEAREST_NEIGHBOR"),
     "RESIZE_NEAREST_NEIGHBOR node y has the shape [1, 65536, 65536, 1], more values than the 2147483647 the "
     "interpreter counts in a tensor",
     lambda: resize([65536, 32767], in_shape=[1, 2, 2, 1], code="RESIZE_NEAREST_NEIGHBOR"), [1, 65536, 32767, 1]),
    (lambda: transpose_conv((2, 2), [1, 2 ** 20, 2 ** 10, 2]),
     "TRANSPOSE_CONV node y has the shape [1, 1048576, 1024, 2], more values than the 2147483647 the "
     "interpreter counts in a tensor",
     lambda: transpose_conv((2, 2), [1, 2 ** 20, 2 ** 10 - 1, 2]), [1, 2 ** 20, 2 ** 10 - 1, 2]),
]


@pytest.mark.parametrize("refused, message, neighbour, shape", TOO_LARGE, ids=["2^31 - 1 rows", "2^32 values", "transposed to 2^31"])
def test_a_size_given_as_a_value_past_the_values_a_tensor_holds_is_refused(refused, message, neighbour, shape, capsys):
    with pytest.raises(ValueError) as error:
        TFLiteImporter(refused()).run()
    assert str(error.value) == message
    graph, _, outputs = TFLiteImporter(neighbour()).run()
    assert graph.nodes[outputs[0]]["output_shape"] == shape


BY_ID = dict(zip(IDS, CASES))


@pytest.mark.parametrize("refused, message", [BY_ID["window -1"][:2], BY_ID["ADD [64] [8]"][:2], TOO_LARGE[0][:2]],
                         ids=["window", "ADD", "resize"])
def test_the_command_refuses_in_one_line_and_writes_nothing(refused, message, tmp_path, capsys):
    path = tmp_path / "model.tflite"
    path.write_bytes(refused())
    assert convert.run_command([str(path), str(tmp_path / "out.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]
    assert not (tmp_path / "out.kfm").exists()
