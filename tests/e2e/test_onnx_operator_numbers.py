"""Single-operator ONNX models through the convert command: each either converts to onnxruntime's
numbers (the KFM file run through the NumPy evaluator) or is refused with one "Cannot convert" line
naming the node and the reason, and no file. Resize, AveragePool with its padding counted, Pad and
its fill value, Softmax before opset 13, QLinearLeakyRelu's default slope and an Identity of a model input."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane import kfmx

OPERATORS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "operators"
TO_NHWC = [0, 2, 3, 1]


def model(nodes, shape, initializers=(), opset=13, microsoft=False):
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in initializers])
    opsets = [helper.make_opsetid("", opset)] + ([helper.make_opsetid("com.microsoft", 1)] if microsoft else [])
    return helper.make_model(graph, opset_imports=opsets)


def conv(channels_in, channels_out):
    weights = np.random.default_rng(5).standard_normal([channels_out, channels_in, 1, 1]).astype(np.float32)
    return helper.make_node("Conv", ["x", "w"], ["c"]), ("w", weights)


def channels_last(array):
    return array.transpose(TO_NHWC) if array.ndim == 4 else array


def as_held(array, shape):
    last = channels_last(array)
    return array if array.shape == tuple(shape) != last.shape else last


def run_command(onnx_model, tmp_path, capsys, input_format="nchw"):
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    status = convert.run_command([str(path), str(out), "--input-format", input_format])
    return status, capsys.readouterr(), path, out


def assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=1e-5, seed=0, input_format="nchw"):
    """Input and output as the file holds them: a channels-first input is held channels-last; otherwise,
    and for the output, channels-last unless the file's shape is only the given one. What the command
    printed."""
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys, input_format)
    assert status == 0, printed.err
    assert printed.out.splitlines()[-1].startswith("Wrote ")
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    x = np.random.default_rng(seed).uniform(-4, 4, shape).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    held = tuple(kfm_model.Layers(kfm_model.Inputs(0)).ShapeAsNumpy())
    if input_format == "nchw":
        assert held == channels_last(x).shape
    actual = evaluate(out.read_bytes(), {"x": as_held(x, held)})["y"]
    np.testing.assert_allclose(actual, as_held(expected, actual.shape), rtol=1e-5, atol=atol)
    return printed


def assert_refused(onnx_model, tmp_path, capsys, reason):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert not any(line.startswith("Wrote ") for line in printed.out.splitlines())
    assert printed.err.splitlines() == [printed.err.strip()]
    assert printed.err.startswith("Cannot convert: Node y: ")
    assert reason in printed.err


# ---------------------------------------------------------------- Resize

def resize(shape, scales=None, sizes=None, **attributes):
    inputs, initializers = ["x", "", ""], []
    if scales is not None:
        inputs[2] = "scales"
        initializers.append(("scales", np.array(scales, np.float32)))
    if sizes is not None:
        inputs.append("sizes")
        initializers.append(("sizes", np.array(sizes, np.int64)))
    return model([helper.make_node("Resize", inputs, ["y"], **attributes)], shape, initializers, opset=19)


RESIZES = [
    # every default: ONNX halves rounding ties at 2x + 0.5 down, to 2x
    pytest.param([1, 3, 8, 8], dict(scales=[1, 1, 0.5, 0.5]), id="nearest-halving"),
    pytest.param([1, 3, 5, 7], dict(scales=[1, 1, 2, 2], mode="linear",
                                    coordinate_transformation_mode="pytorch_half_pixel"), id="torch-bilinear"),
    # a size of 1 reads position 0 under pytorch_half_pixel
    pytest.param([1, 3, 5, 7], dict(sizes=[1, 3, 1, 1], mode="linear",
                                    coordinate_transformation_mode="pytorch_half_pixel"), id="torch-bilinear-to-1"),
    pytest.param([1, 3, 5, 7], dict(sizes=[1, 3, 10, 21], mode="linear",
                                    coordinate_transformation_mode="half_pixel_symmetric"), id="half-pixel-symmetric"),
    pytest.param([1, 3, 5, 7], dict(scales=[1, 1, 2, 3], coordinate_transformation_mode="tf_half_pixel_for_nn",
                                    nearest_mode="floor"), id="tf-half-pixel-for-nn"),
    pytest.param([1, 3, 10, 10], dict(sizes=[1, 3, 15, 15], coordinate_transformation_mode="asymmetric"),
                 id="asymmetric-rounded"),
    pytest.param([1, 3, 4, 4], dict(sizes=[1, 3, 7, 7], coordinate_transformation_mode="align_corners",
                                    nearest_mode="round_prefer_ceil"), id="align-corners-ties-up"),
    pytest.param([1, 3, 5, 7], dict(sizes=[1, 3, 9, 13], mode="linear", coordinate_transformation_mode="align_corners"),
                 id="align-corners-bilinear"),
    pytest.param([1, 3, 5, 7], dict(scales=[1, 1, 2, 3], mode="linear", antialias=1), id="antialiased-upscaling"),
    pytest.param([1, 3, 5, 7], dict(scales=[3, 2], axes=[3, 2], coordinate_transformation_mode="asymmetric",
                                    nearest_mode="floor"), id="listed-axes"),
    # source positions in the hundreds: the two runtimes' float steps differ there
    pytest.param([1, 2, 300, 20], dict(sizes=[1, 2, 900, 60], mode="linear"), id="large-bilinear"),
    pytest.param([1, 2, 640, 7], dict(sizes=[1, 2, 1920, 21], mode="linear",
                                      coordinate_transformation_mode="align_corners"), id="large-align-corners"),
]


@pytest.mark.parametrize("shape, attributes", RESIZES)
def test_resize_converts_to_onnxruntimes_numbers(shape, attributes, tmp_path, capsys):
    # float32 positions drift with their size: about 1e-6 of the largest one
    atol = 1e-5 + 1e-6 * max(shape)
    assert_converts_to_onnxruntimes_numbers(resize(shape, **attributes), tmp_path, capsys, atol=atol)


RESIZE_REFUSALS = [
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 2, 2], mode="cubic"), "mode cubic is not supported", id="cubic"),
    pytest.param([1, 3, 8, 8], dict(scales=[1, 1, 0.5, 0.5], mode="linear", antialias=1),
                 "antialiased downscaling is not supported", id="antialiased-downscaling"),
    # ONNX samples at 1 / 1.7, the layer at 4 / 6
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 1.7, 1.7], mode="linear"),
                 "coordinate_transformation_mode half_pixel resizing 4 to 6 (scale 1.7), 4 to 6 (scale 1.7) "
                 "samples where no resize layer can", id="scale-not-whole"),
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 2, 2], nearest_mode="ceil"),
                 "coordinate_transformation_mode half_pixel with nearest_mode ceil", id="ceil-rounding"),
    pytest.param([1, 3, 4, 4], dict(scales=[1, 2, 1, 1]),
                 "only height and width can be resized (axes 2 and 3 of channels-first data)", id="channels"),
    # ONNX reads at x / 2 + 0.25, the layer at x / 2 or x / 2 - 0.25
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 2, 2], mode="linear",
                                    coordinate_transformation_mode="tf_half_pixel_for_nn"),
                 "coordinate_transformation_mode tf_half_pixel_for_nn resizing 4 to 8 (scale 2), 4 to 8 (scale 2) "
                 "samples where no resize layer can", id="tf-half-pixel-for-nn-linear"),
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 2, 2], coordinate_transformation_mode="tf_half_pixel_for_nn",
                                    nearest_mode="ceil"),
                 "coordinate_transformation_mode tf_half_pixel_for_nn with nearest_mode ceil resizing 4 to 8",
                 id="tf-half-pixel-for-nn-ceil"),
    # height and width read as the layer does, but ONNX reads channel c at c + 1
    pytest.param([1, 3, 8, 8], dict(scales=[1, 1, 0.5, 0.5], coordinate_transformation_mode="tf_half_pixel_for_nn",
                                    nearest_mode="ceil"),
                 "coordinate_transformation_mode tf_half_pixel_for_nn with nearest_mode ceil moves an axis it does "
                 "not resize (3 positions) off its own positions", id="kept-axis-moved"),
    pytest.param([1, 3, 4], dict(scales=[1, 1, 2]), "only 4-D data can be resized", id="3-D"),
    pytest.param([1, 3, 4, 4], dict(scales=[1, 1, 2, 2], coordinate_transformation_mode="half_pixels"),
                 "coordinate_transformation_mode half_pixels is not supported", id="unknown-coordinates"),
    # a damaged size: comparing the samplings would hold gigabytes
    pytest.param([1, 3, 4, 4], dict(sizes=[1, 3, 4, 1 << 30]), "resizing 1073741844 positions is more than the import",
                 id="size-past-the-budget"),
]


@pytest.mark.parametrize("shape, attributes, reason", RESIZE_REFUSALS)
def test_resize_that_no_layer_computes_is_refused_by_name(shape, attributes, reason, tmp_path, capsys):
    assert_refused(resize(shape, **attributes), tmp_path, capsys, reason)


def channels_last_resize(convolved=True, transposed_back=True, convolved_after=False, scales=(1, 2, 3, 1),
                         **attributes):
    """(Conv,) Transpose to channels-last, Resize of height and width there, (Transpose back, (Conv))."""
    nodes, initializers, data = [], [], "x"
    if convolved:
        node, weights = conv(3, 4)
        nodes, initializers, data = [node], [weights], "c"
    nodes += [helper.make_node("Transpose", [data], ["t"], perm=TO_NHWC),
              helper.make_node("Resize", ["t", "", "scales"], ["r" if transposed_back else "y"], **attributes)]
    if transposed_back:
        nodes.append(helper.make_node("Transpose", ["r"], ["b" if convolved_after else "y"], perm=[0, 3, 1, 2]))
    if convolved_after:
        channels = 4 if convolved else 3
        weights = np.random.default_rng(6).standard_normal([2, channels, 3, 3]).astype(np.float32)
        nodes.append(helper.make_node("Conv", ["b", "w2"], ["y"], pads=[1, 1, 1, 1]))
        initializers.append(("w2", weights))
    return model(nodes, [1, 3, 5, 7], initializers + [("scales", np.array(scales, np.float32))], opset=19)


CHANNELS_LAST_RESIZES = [
    pytest.param(channels_last_resize(), id="after-a-conv"),
    pytest.param(channels_last_resize(convolved_after=True), id="between-convs"),
    pytest.param(channels_last_resize(convolved=False, convolved_after=True, mode="linear"), id="before-a-conv"),
    pytest.param(channels_last_resize(mode="linear"), id="bilinear"),
    pytest.param(channels_last_resize(coordinate_transformation_mode="asymmetric", nearest_mode="floor"),
                 id="asymmetric"),
    pytest.param(channels_last_resize(convolved=False), id="model-input"),
    pytest.param(channels_last_resize(transposed_back=False), id="channels-last-output"),
    pytest.param(channels_last_resize(convolved=False, transposed_back=False, mode="linear"),
                 id="model-input-to-output"),
]


@pytest.mark.parametrize("input_format", ["none", "nchw"])
@pytest.mark.parametrize("onnx_model", CHANNELS_LAST_RESIZES)
def test_resize_of_channels_last_data_resizes_its_height_and_width(onnx_model, input_format, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format=input_format)


def quantized_upsampling(convolved):
    """(Conv,) QuantizeLinear, Unsqueeze after height and width, DequantizeLinear, Expand doubling them, Reshape,
    QuantizeLinear, DequantizeLinear: a quantized nearest upsampling without a Resize."""
    nodes, initializers, data = [], [("s", np.float32(0.05)), ("z", np.uint8(128))], "x"
    if convolved:
        node, weights = conv(3, 3)
        nodes, data = [node], "c"
        initializers.append(weights)
    nodes += [helper.make_node("QuantizeLinear", [data, "s", "z"], ["q"]),
              helper.make_node("Unsqueeze", ["q", "positions"], ["u"]),
              helper.make_node("DequantizeLinear", ["u", "s", "z"], ["d"]),
              helper.make_node("Expand", ["d", "doubled"], ["e"]),
              helper.make_node("Reshape", ["e", "upsampled"], ["r"]),
              helper.make_node("QuantizeLinear", ["r", "s", "z"], ["q2"]),
              helper.make_node("DequantizeLinear", ["q2", "s", "z"], ["y"])]
    initializers += [("positions", np.array([3, 5], np.int64)), ("doubled", np.array([1, 3, 5, 2, 7, 2], np.int64)),
                     ("upsampled", np.array([1, 3, 10, 14], np.int64))]
    return model(nodes, [1, 3, 5, 7], initializers)


@pytest.mark.parametrize("input_format", ["none", "nchw"])
@pytest.mark.parametrize("convolved", [False, True], ids=["model-input", "after-a-conv"])
def test_quantized_upsampling_without_a_resize_converts(convolved, input_format, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(quantized_upsampling(convolved), tmp_path, capsys, input_format=input_format)


def test_resize_of_channels_last_data_names_its_height_and_width_when_it_resizes_another_axis(tmp_path, capsys):
    assert_refused(channels_last_resize(transposed_back=False, scales=(1, 2, 2, 2)), tmp_path, capsys,
                   "only height and width can be resized (axes 1 and 2 of channels-last data)")


# ---------------------------------------------------------------- AveragePool counting its padding

POOLS = [
    pytest.param(dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1), id="padded"),
    # the windows ceil_mode adds past the end count only up to the padding
    pytest.param(dict(kernel_shape=[3, 3], strides=[2, 2], pads=[1, 0, 0, 1], count_include_pad=1, ceil_mode=1),
                 id="ceil-mode"),
    pytest.param(dict(kernel_shape=[3, 2], auto_pad="SAME_UPPER", count_include_pad=1), id="same-upper"),
    pytest.param(dict(kernel_shape=[3, 3], pads=[1, 1, 1, 1]), id="padding-not-counted"),
]


@pytest.mark.parametrize("attributes", POOLS)
def test_average_pool_converts_to_onnxruntimes_numbers(attributes, tmp_path, capsys):
    onnx_model = model([helper.make_node("AveragePool", ["x"], ["y"], **attributes)], [1, 3, 6, 7])
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


def quantized_average_counting_its_padding():
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("QLinearAveragePool", ["q", "s", "z", "s", "z"], ["y"], domain="com.microsoft",
                              kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)]
    return model(nodes, [1, 3, 6, 6], [("s", np.float32(0.05)), ("z", np.uint8(128))], microsoft=True)


POOL_REFUSALS = [
    pytest.param(quantized_average_counting_its_padding(),
                 "a quantized average that counts the padding is not supported", id="quantized"),
    # a damaged width: the map of counts would hold tens of gigabytes
    pytest.param(model([helper.make_node("AveragePool", ["x"], ["y"], kernel_shape=[5, 5], pads=[2, 2, 2, 2],
                                         count_include_pad=1)], [1, 1, 5, 1 << 31]),
                 "counting the padding at 10737418240 positions is more than the import may hold", id="past-the-budget"),
]


@pytest.mark.parametrize("onnx_model, reason", POOL_REFUSALS)
def test_average_counting_its_padding_is_refused_where_it_cannot_convert(onnx_model, reason, tmp_path, capsys):
    assert_refused(onnx_model, tmp_path, capsys, reason)


# ---------------------------------------------------------------- Softmax

def softmax_after_conv(shape, opset, **attributes):
    node, weights = conv(shape[1], 4)
    return model([node, helper.make_node("Softmax", ["c"], ["y"], **attributes)], shape, [weights], opset=opset)


SOFTMAXES = [
    # before opset 13 the default axis 1 covers the flattened [C, 1, 1]
    pytest.param(model([helper.make_node("Softmax", ["x"], ["y"])], [1, 5, 1, 1], opset=11), id="opset-11-default"),
    pytest.param(model([helper.make_node("Softmax", ["x"], ["y"], axis=3)], [1, 3, 4, 5], opset=11), id="opset-11-last"),
    pytest.param(model([helper.make_node("Softmax", ["x"], ["y"])], [2, 6], opset=11), id="opset-11-2-D"),
    # channels-last: the axis follows the layout
    pytest.param(softmax_after_conv([1, 3, 1, 1], 11), id="opset-11-channels-last"),
    pytest.param(softmax_after_conv([1, 3, 3, 3], 13, axis=1), id="opset-13-channels-last"),
]


@pytest.mark.parametrize("onnx_model", SOFTMAXES)
def test_softmax_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


def test_softmax_over_flattened_axes_is_refused(tmp_path, capsys):
    onnx_model = model([helper.make_node("Softmax", ["x"], ["y"])], [1, 3, 4, 5], opset=11)
    assert_refused(onnx_model, tmp_path, capsys, "a softmax over the flattened axes 1 to the last is not supported")


# ---------------------------------------------------------------- Pad and its fill value

PADS = ("p", np.array([0, 0, 1, 2, 0, 0, 2, 1], np.int64))


def pad_model(value_inputs, pads=PADS, before=(), initializers=(), opset=13):
    nodes = [*before, helper.make_node("Pad", ["x", pads[0], *value_inputs], ["y"])]
    return model(nodes, [1, 3, 4, 4], [pads, *initializers], opset=opset)


def mean(output="m"):
    return helper.make_node("ReduceMean", ["x"], [output], keepdims=0)


def quantized_fill(constant, scale, zero_point=None, cast=False, output_dtype=None):
    """A Pad filling with a constant quantized by QuantizeLinear (to `output_dtype` where given, opset 21)
    and read back by DequantizeLinear (with a Cast to the integers' own type between them when `cast`,
    as torch's eager-mode exports write)."""
    z = ["z"] if zero_point is not None else []
    types = {} if output_dtype is None else {"output_dtype": output_dtype}
    nodes = [helper.make_node("QuantizeLinear", ["c", "s", *z], ["q"], **types)]
    if cast:
        nodes.append(helper.make_node("Cast", ["q"], ["qc"], to=helper.np_dtype_to_tensor_dtype(
            np.asarray(zero_point).dtype)))
    nodes.append(helper.make_node("DequantizeLinear", [nodes[-1].output[0], "s", *z], ["v"]))
    values = [("c", np.float32(constant)), ("s", np.float32(scale))] + ([("z", zero_point)] if z else [])
    return pad_model(["v"], before=nodes, initializers=values, opset=13 if output_dtype is None else 21)


# The fill value known when converting, or never read: each converts to onnxruntime's numbers.
KNOWN_FILLS = {
    "constant": pad_model(["v"], initializers=[("v", np.float32(1.5))]),
    "folded": pad_model(["n"], before=[helper.make_node("Add", ["v", "v"], ["n"])],
                        initializers=[("v", np.float32(1.5))]),
    # a constant quantized and read back, as onnxruntime computes it: half to even, saturated
    "quantized constant": quantized_fill(0.5, 0.3),
    "quantized tie to even": quantized_fill(1.25, 0.5, np.uint8(128)),
    "quantized past the top": quantized_fill(300.0, 1.0),
    "quantized past the bottom": quantized_fill(-50.0, 1.0, np.int8(-100)),
    "quantized through a cast": quantized_fill(0.5, 0.3, np.uint8(7), cast=True),
    # output_dtype gives the integers' type: 1000 / 0.01 saturates to int16's 32767, -1 stays negative
    "quantized to int16 by output_dtype": quantized_fill(1000.0, 0.01, output_dtype=TensorProto.INT16),
    "quantized to int8 by output_dtype": quantized_fill(-1.0, 0.01, output_dtype=TensorProto.INT8),
    "quantized to uint16 by output_dtype": quantized_fill(1000.0, 0.01, output_dtype=TensorProto.UINT16),
    "quantized to int8 by output_dtype and zero point": quantized_fill(-1.0, 0.01, np.int8(-3),
                                                                       output_dtype=TensorProto.INT8),
    "absent": pad_model([]),
    "empty name": pad_model([""]),
    "attribute pads": model([helper.make_node("Pad", ["x"], ["y"], pads=[0, 0, 1, 2, 0, 0, 2, 1], value=-2.0)],
                            [1, 3, 4, 4], opset=10),
    "computed, nothing filled": pad_model(["m"], pads=("p", np.zeros(8, np.int64)), before=[mean()]),
    "computed, only crops": pad_model(["m"], pads=("p", np.array([0, 0, -1, 0, 0, 0, 0, -2], np.int64)),
                                      before=[mean()]),
}


@pytest.mark.parametrize("onnx_model", KNOWN_FILLS.values(), ids=KNOWN_FILLS)
def test_a_pad_with_a_known_or_unread_fill_value_converts(onnx_model, tmp_path, capsys):
    printed = assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, input_format="none")
    assert "pad value" not in printed.out


# A fill value computed at run time, where the node fills something: onnxruntime pads with it.
RUN_TIME_FILLS = {
    "mean of the input": (pad_model(["m"], before=[mean()]), "m"),
    "listed axes": (pad_model(["m", "a"], pads=("p", np.array([1, 0, 2, 0], np.int64)), before=[mean()],
                              initializers=[("a", np.array([2, 3], np.int64))], opset=18), "m"),
    "dequantized at run time": (pad_model(["d"], before=[
        mean(), helper.make_node("QuantizeLinear", ["m", "s"], ["q"]), helper.make_node("DequantizeLinear", ["q", "s"],
                                                                                       ["d"])],
        initializers=[("s", np.float32(0.01))]), "d"),
}


@pytest.mark.parametrize("onnx_model, value", RUN_TIME_FILLS.values(), ids=RUN_TIME_FILLS)
def test_a_pad_with_a_fill_value_computed_at_run_time_is_refused_naming_the_node(onnx_model, value, tmp_path, capsys):
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert "pad value" not in printed.out
    assert printed.err == ("Cannot convert: Pad node y reads its fill value from %s, which is computed at run time; "
                           "only a known fill value converts\n" % value)
    x = np.random.default_rng(0).uniform(0, 4, [1, 3, 4, 4]).astype(np.float32)
    padded = reference_session(str(path)).run(None, {"x": x})[0]
    assert padded[0, 0, 0, 0] != 0  # what a file padding with 0 would miss


def typed_pad(elem_type, fill_nodes, initializers):
    """x [1, 3, 4, 4] of `elem_type` padded by PADS with the fill value v that `fill_nodes` compute."""
    graph = helper.make_graph([*fill_nodes, helper.make_node("Pad", ["x", "p", "v"], ["y"])], "g",
                              [helper.make_tensor_value_info("x", elem_type, [1, 3, 4, 4])],
                              [helper.make_tensor_value_info("y", elem_type, None)],
                              [numpy_helper.from_array(np.asarray(value), name) for name, value in
                               [PADS, *initializers]])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19)])


# 2.7 quantized by 0.5 around 5 reads back as 2.5, which the Cast to int32 truncates to 2.
@pytest.mark.parametrize("elem_type", [TensorProto.DOUBLE, TensorProto.INT32], ids=["float64", "int32"])
def test_a_fill_value_cast_after_quantizing_constants_converts(elem_type, tmp_path, capsys):
    nodes = [helper.make_node("QuantizeLinear", ["c", "s", "z"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "s", "z"], ["d"]),
             helper.make_node("Cast", ["d"], ["v"], to=elem_type)]
    onnx_model = typed_pad(elem_type, nodes, [("c", np.float32(2.7)), ("s", np.float32(0.5)), ("z", np.uint8(5))])
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys, input_format="none")
    assert status == 0, printed.err
    x = np.random.default_rng(0).uniform(-4, 4, [1, 3, 4, 4]).astype(helper.tensor_dtype_to_np_dtype(elem_type))
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    actual = evaluate(out.read_bytes(), {"x": x})["y"]
    assert expected[0, 0, 0, 0] == (2 if elem_type == TensorProto.INT32 else 2.5)
    np.testing.assert_array_equal(actual, expected)


def random_feeds(onnx_model, seed=0):
    """A seeded value in [-4, 4) of its declared element type and shape for every model input."""
    rng = np.random.default_rng(seed)
    return {value.name: rng.uniform(-4, 4, [d.dim_value for d in value.type.tensor_type.shape.dim]).astype(
        helper.tensor_dtype_to_np_dtype(value.type.tensor_type.elem_type)) for value in onnx_model.graph.input}


def with_input(onnx_model, name, elem_type=TensorProto.FLOAT, shape=()):
    onnx_model.graph.input.append(helper.make_tensor_value_info(name, elem_type, shape))
    return onnx_model


# A model input no layer reads: onnxruntime runs the model fed with it, the file leaves it out.
UNREAD_INPUTS = {
    "fill value of a Pad that pads nothing": with_input(pad_model(["v"], pads=("p", np.zeros(8, np.int64))), "v"),
    "fill value of a Pad that only crops": with_input(
        pad_model(["v"], pads=("p", np.array([0, 0, -1, 0, 0, 0, 0, -2], np.int64))), "v"),
    "read for its shape alone": with_input(model([helper.make_node("Shape", ["v"], ["s"]),
                                                  helper.make_node("Reshape", ["x", "s"], ["y"])], [1, 48]),
                                           "v", shape=[1, 3, 4, 4]),
}


@pytest.mark.parametrize("onnx_model", UNREAD_INPUTS.values(), ids=UNREAD_INPUTS)
def test_a_model_input_no_layer_reads_is_left_out_of_the_file(onnx_model, tmp_path, capsys):
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys, input_format="none")
    assert status == 0, printed.err
    assert "WARNING: No layer reads input v at run time: the file has no input v" in printed.out.splitlines()
    kfm_model = kfmx.Model.GetRootAsModel(out.read_bytes(), 0)
    assert [kfm_model.Layers(kfm_model.Inputs(i)).Name().decode() for i in range(kfm_model.InputsLength())] == ["x"]
    feeds = random_feeds(onnx_model)
    expected = reference_session(str(path)).run(None, feeds)[0]
    np.testing.assert_allclose(evaluate(out.read_bytes(), {"x": feeds["x"]})["y"], expected, rtol=1e-6)


# An initializer that is also listed as a model input, as IR 4 exporters list every weight: it is the
# constant it holds, whether or not a layer reads it, and the file has no such input.
def initializer_listed_as_input(onnx_model, name="v"):
    value = next(i for i in onnx_model.graph.initializer if i.name == name)
    onnx_model.graph.input.append(helper.make_tensor_value_info(name, value.data_type, value.dims))
    onnx_model.ir_version = 4
    return onnx_model


INITIALIZED_INPUTS = {
    # no layer reads it at run time
    "fill value": (pad_model(["v"], initializers=[("v", np.float32(1.5))]), ["x"]),
    "folded into the fill value": (pad_model(["n"], before=[helper.make_node("Add", ["v", "v"], ["n"])],
                                             initializers=[("v", np.float32(1.5))]), ["x"]),
    # a layer reads it: a constant layer holds its values
    "read by a layer": (model([helper.make_node("Add", ["x", "v"], ["y"])], [1, 3, 4, 4],
                              [("v", np.full([1, 3, 4, 4], 0.5, np.float32))]), ["x"]),
}


@pytest.mark.parametrize("onnx_model, inputs", INITIALIZED_INPUTS.values(), ids=INITIALIZED_INPUTS)
def test_an_initializer_listed_as_a_model_input_converts(onnx_model, inputs, tmp_path, capsys):
    printed = assert_converts_to_onnxruntimes_numbers(initializer_listed_as_input(onnx_model), tmp_path, capsys,
                                                      input_format="none")
    kfm_model = kfmx.Model.GetRootAsModel((tmp_path / "model.kfm").read_bytes(), 0)
    names = [kfm_model.Layers(kfm_model.Inputs(i)).Name().decode() for i in range(kfm_model.InputsLength())]
    assert names == inputs
    assert [line for line in printed.out.splitlines() if line.startswith("WARNING") or " v" in line] == []


# ---------------------------------------------------------------- QLinearLeakyRelu

def test_quantized_leaky_relu_without_alpha_slopes_as_onnxruntime(tmp_path, capsys):
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("QLinearLeakyRelu", ["q", "s", "z", "s2", "z2"], ["r"], domain="com.microsoft"),
             helper.make_node("DequantizeLinear", ["r", "s2", "z2"], ["y"])]
    initializers = [("s", np.float32(0.05)), ("z", np.uint8(128)), ("s2", np.float32(0.01)), ("z2", np.uint8(100))]
    onnx_model = model(nodes, [1, 32], initializers, microsoft=True)
    # within one step of the output grid
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys, atol=0.01 + 1e-6)


# ---------------------------------------------------------------- Identity of a model input

def identity_models():
    add = model([helper.make_node("Identity", ["x"], ["i"]), helper.make_node("Add", ["x", "i"], ["y"])], [1, 3, 4, 4])
    node, weights = conv(3, 4)
    node.input[0] = "i"
    conv_after = model([helper.make_node("Identity", ["x"], ["i"]), node, helper.make_node("Relu", ["c"], ["y"])],
                       [1, 3, 4, 4], [weights])
    return [
        pytest.param(model([helper.make_node("Identity", ["x"], ["i"]), helper.make_node("Relu", ["i"], ["y"])],
                           [1, 3, 4, 4]), id="read"),
        pytest.param(model([helper.make_node("Identity", ["x"], ["y"])], [1, 3, 4, 4]), id="output"),
        pytest.param(add, id="read-beside-the-input"),
        pytest.param(conv_after, id="read-by-a-convolution"),
    ]


@pytest.mark.parametrize("onnx_model", identity_models())
def test_identity_of_a_model_input_converts(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


# ---------------------------------------------------------------- a torch export

def test_torch_upsampling_head_converts_to_onnxruntimes_numbers(tmp_path, capsys):
    # a padded average pool counting its padding, bilinear and nearest upsampling, as torch exports them
    path = OPERATORS / "upsampling_head.onnx"
    out = tmp_path / "upsampling_head.kfm"
    assert convert.run_command([str(path), str(out)]) == 0
    assert capsys.readouterr().out.splitlines()[-1].startswith("Wrote ")
    x = np.load(OPERATORS / "upsampling_head.npz")["input"]
    expected = reference_session(str(path)).run(None, {"x": x})[0]
    actual = evaluate(out.read_bytes(), {"x": x.transpose(TO_NHWC)})["y"]
    np.testing.assert_allclose(actual, expected.transpose(TO_NHWC), rtol=1e-4, atol=1e-4 * np.abs(expected).max())
