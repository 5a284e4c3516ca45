"""Layer handlers: convolutions (with the dilated space-to-batch form),
transposed convolution, pooling, resize and fully connected."""

import numpy as np
import pytest

from op_models import dispatched, in_edges, op, record, t


def conv(in_shape, filter_shape, depthwise=False, padding="SAME", stride=1, dilation=1, multiplier=1,
         bias=True, input_data=None, activation="NONE"):
    channels = filter_shape[3] if depthwise else filter_shape[0]
    tensors = {"x": t(in_shape, data=input_data), "w": t(filter_shape, data=[0.5] * int(np.prod(filter_shape))),
               "b": t([channels], data=[0.0] * channels), "y": t([1, 1, 1, channels])}
    options = dict(padding=padding, stride_h=stride, stride_w=stride, dilation_h_factor=dilation,
                   dilation_w_factor=dilation, fused_activation_function=activation)
    if depthwise:
        code, options_type = "DEPTHWISE_CONV_2D", "DepthwiseConv2DOptions"
        options["depth_multiplier"] = multiplier
    else:
        code, options_type = "CONV_2D", "Conv2DOptions"
    return dispatched(tensors, [op(code, ["x", "w", "b" if bias else None], ["y"], options_type, **options)])


@pytest.mark.parametrize("in_shape, filter_shape, padding, stride, dilation, out_shape, head, tail", [
    ([1, 224, 224, 3], [32, 3, 3, 3], "SAME", 2, 1, [1, 112, 112, 32], [0, 0, 0, 0], [0, 1, 1, 0]),
    ([1, 6, 6, 4], [8, 1, 1, 4], "SAME", 2, 1, [1, 3, 3, 8], [0, 0, 0, 0], [0, 0, 0, 0]),
    ([1, 7, 7, 4], [8, 3, 3, 4], "VALID", 2, 1, [1, 3, 3, 8], [0, 0, 0, 0], [0, 0, 0, 0]),
    ([1, 64, 64, 4], [8, 3, 3, 4], "SAME", 1, 2, [1, 64, 64, 8], [0, 2, 2, 0], [0, 2, 2, 0]),
    ([1, 64, 64, 4], [8, 3, 3, 4], "VALID", 1, 2, [1, 60, 60, 8], [0, 0, 0, 0], [0, 0, 0, 0]),
])
def test_convolution_window(in_shape, filter_shape, padding, stride, dilation, out_shape, head, tail, capsys):
    node = record(conv(in_shape, filter_shape, padding=padding, stride=stride, dilation=dilation), "y")
    assert list(node) == ["op", "input", "filter", "bias", "dilation", "stride", "head", "tail", "groups",
                          "activation", "datatype", "format", "output_shape"]
    assert node["output_shape"] == out_shape
    assert (node["head"], node["tail"]) == (head, tail)
    assert node["stride"] == [1, stride, stride, 1] and node["dilation"] == [1, dilation, dilation, 1]
    assert (node["groups"], node["format"], node["activation"]) == (1, "nhwc", "linear")


# The interpreter takes the multiplier from the channel counts, whatever the options store.
@pytest.mark.parametrize("channels, filter_channels, multiplier, groups", [
    (32, 32, 1, 32), (32, 64, 2, 32), (32, 64, 3, 32), (32, 64, 0, 32), (1, 8, 8, 1), (1, 8, 0, 1)])
def test_depthwise_groups(channels, filter_channels, multiplier, groups, capsys):
    node = record(conv([1, 8, 8, channels], [1, 3, 3, filter_channels], depthwise=True, multiplier=multiplier), "y")
    assert node["groups"] == groups and node["output_shape"] == [1, 8, 8, filter_channels]
    assert (node["head"], node["tail"]) == ([0, 1, 1, 0], [0, 1, 1, 0])


def test_depthwise_output_channels_that_the_input_channels_do_not_divide(capsys):
    with pytest.raises(ValueError) as error:
        conv([1, 8, 8, 3], [1, 3, 3, 4], depthwise=True, multiplier=1)
    assert str(error.value) == ("Improper depth multipler for input channels                     3, "
                                "output channels 4 and depth multiplier 1")


def test_zero_stride_is_refused_naming_the_operator(capsys):
    with pytest.raises(ValueError, match=r"^CONV_2D node y has a stride of 0 x 0, where the interpreter needs 1 or more$"):
        conv([1, 8, 8, 4], [4, 3, 3, 4], stride=0)


@pytest.mark.parametrize("type_, quantized", [("FLOAT32", False), ("INT8", True)])
def test_convolution_without_bias_reads_a_zero_bias(type_, quantized, capsys):
    quant = ([0.1], [0], 0) if quantized else None
    importer = dispatched({"x": t([1, 4, 4, 2], type_, quant=quant), "w": t([3, 1, 1, 2], type_, [1] * 6, quant),
                           "y": t([1, 4, 4, 3], type_, quant=quant)},
                          [op("CONV_2D", ["x", "w", None], ["y"], "Conv2DOptions", stride_h=1, stride_w=1)])
    bias = record(importer, "y_zq_conv_zeros_bias")
    assert record(importer, "y")["bias"] == "y_zq_conv_zeros_bias"
    assert in_edges(importer, "y") == ["x", "w", "y_zq_conv_zeros_bias"]
    np.testing.assert_array_equal(bias["np_tensor"], np.zeros(3, type_.lower()))
    assert ("quant_scale" in bias) == quantized


@pytest.mark.parametrize("code, options, weights, out_shape", [
    ("CONV_2D", {"options_type": "Conv2DOptions", "stride_h": 1, "stride_w": 1}, [2 ** 31 - 1, 1, 1, 2],
     [1, 4, 4, 2 ** 31 - 1]),
    ("FULLY_CONNECTED", {"options_type": "FullyConnectedOptions"}, [2 ** 31 - 1, 2], [1, 2 ** 31 - 1]),
])
def test_zero_bias_for_a_channel_count_too_large_to_compute(code, options, weights, out_shape, capsys):
    """Weights that are a model input state their channel count without storing data."""
    tensors = {"x": t([1, 4, 4, 2]), "w": t(weights), "y": t(out_shape)}
    with pytest.raises(ValueError, match="too large to compute"):
        dispatched(tensors, [op(code, ["x", "w", None], ["y"], **options)])


def test_fused_activation_and_known_input(capsys):
    node = record(conv([1, 2, 2, 1], [1, 1, 1, 1], input_data=[1.0] * 4, activation="RELU6"), "y")
    assert node["activation"] == "relu6" and "np_tensor" not in node
    assert capsys.readouterr().out.splitlines() == ["Calculation not implemented for CONV_2D"]


def dilated(pattern_end="BATCH_TO_SPACE_ND", consumer=None, pads=(2, 2, 2, 2), crops=(0, 0, 0, 0),
            padding="VALID"):
    tensors = {"x": t([1, 64, 64, 16]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", list(pads)),
               "crops": t([2, 2], "INT32", list(crops)), "s": t([4, 34, 34, 16]),
               "w": t([16, 3, 3, 16], data=[0.1] * 2304), "b": t([16], data=[0.0] * 16),
               "c": t([4, 32, 32, 16]), "y": t([1, 64, 64, 16])}
    ops = [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"])]
    ops.append(consumer or op("CONV_2D", ["s", "w", "b"], ["c"], "Conv2DOptions", padding=padding,
                              stride_h=1, stride_w=1))
    ops.append(op(pattern_end, ["c", "block", "crops"], ["y"]))
    return dispatched(tensors, ops)


# What the interpreter computes: the input padded by the paddings, the batched
# convolution (its own SAME padding scaled by the block), the crops cut after.
@pytest.mark.parametrize("pads, padding, head, tail, size", [
    ((2, 2, 2, 2), "VALID", [0, 2, 2, 0], [0, 2, 2, 0], 64),
    ((0, 0, 0, 0), "VALID", [0, 0, 0, 0], [0, 0, 0, 0], 60),
    ((0, 0, 0, 0), "SAME", [0, 2, 2, 0], [0, 2, 2, 0], 64),
    ((1, 3, 0, 2), "VALID", [0, 1, 0, 0], [0, 3, 2, 0], None),
])
def test_space_to_batch_convolution_batch_to_space_is_one_dilated_convolution(pads, padding, head, tail, size,
                                                                               capsys):
    importer = dilated(pads=pads, padding=padding)
    # the batch-to-space crops nothing: the model output y names the convolution
    node = record(importer, "y")
    assert node["input"] == "x" and in_edges(importer, "y") == ["x", "w", "b"]
    assert node["dilation"] == [1, 2, 2, 1] and node["stride"] == [1, 1, 1, 1]
    assert (node["head"], node["tail"]) == (head, tail)
    rows, cols = (64 + head[1] + tail[1] - 4, 64 + head[2] + tail[2] - 4)
    assert node["output_shape"] == [1, rows, cols, 16] and (size is None or rows == cols == size)
    assert importer.tensor_map[7] == importer.tensor_map[8] == "y" and list(importer.nxgraph.successors("s")) == []
    assert capsys.readouterr().out == ""


def test_batch_to_space_crops_cut_the_dilated_convolution(capsys):
    importer = dilated(pads=(2, 4, 2, 4), crops=(0, 2, 1, 1))
    assert record(importer, "c")["output_shape"] == [1, 66, 66, 16]
    node = record(importer, "y")
    assert (node["op"], node["input"], node["begin"], node["end"]) == ("slice", "c", [0, 0, 1, 0], [1, 64, 65, 16])
    assert node["output_shape"] == [1, 64, 64, 16] and in_edges(importer, "y") == ["c"]


def test_space_to_batch_shared_by_two_convolutions(capsys):
    importer = dispatched(
        {"x": t([1, 8, 8, 2]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", [0] * 4),
         "s": t([4, 4, 4, 2]), "w": t([2, 3, 3, 2], data=[0.1] * 36), "dw": t([1, 3, 3, 2], data=[0.1] * 18),
         "b": t([2], data=[0.0] * 2), "c": t([4, 2, 2, 2]), "d": t([4, 2, 2, 2]), "y": t([1, 4, 4, 2]),
         "z": t([1, 4, 4, 2])},
        [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
         op("CONV_2D", ["s", "w", "b"], ["c"], "Conv2DOptions", padding="VALID", stride_h=1, stride_w=1),
         op("DEPTHWISE_CONV_2D", ["s", "dw", "b"], ["d"], "DepthwiseConv2DOptions", padding="VALID", stride_h=1,
            stride_w=1, depth_multiplier=1),
         op("BATCH_TO_SPACE_ND", ["c", "block", "pads"], ["y"]),
         op("BATCH_TO_SPACE_ND", ["d", "block", "pads"], ["z"])],
        outputs=["y", "z"])
    for name in ("y", "z"):
        assert record(importer, name)["input"] == "x" and record(importer, name)["output_shape"] == [1, 4, 4, 2]
    importer.clean_graph()
    assert "s" not in importer.nxgraph


def test_space_to_batch_node(capsys):
    importer = dispatched({"x": t([1, 64, 64, 16], "INT8", quant=([0.5], [0], 0)), "block": t([2], "INT32", [2, 2]),
                           "pads": t([2, 2], "INT32", [0] * 4), "s": t([4, 32, 32, 16], "INT8", quant=([0.5], [0], 0))},
                          [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"])])
    assert record(importer, "s") == {"op": "space_to_batch", "input": "x", "dilation": [2, 2], "head": [0, 0],
                                     "tail": [0, 0], "datatype": np.int8, "output_shape": [1, 64, 64, 16]}
    assert in_edges(importer, "s") == ["x"]


def transpose_conv(in_size, kernel, out_size, stride=2, padding="SAME", bias="b", shape_known=True, inputs=4):
    tensors = {"shape": t([4], "INT32", [1, out_size, out_size, 8] if shape_known else None),
               "w": t([8, kernel, kernel, 4], data=[0.1] * (32 * kernel * kernel)),
               "x": t([1, in_size, in_size, 4]), "b": t([8], data=[0.0] * 8), "y": t([1, out_size, out_size, 8])}
    operands = ["shape", "w", "x", bias][:inputs]
    return dispatched(tensors, [op("TRANSPOSE_CONV", operands, ["y"], "TransposeConvOptions", padding=padding,
                                   stride_h=stride, stride_w=stride, fused_activation_function="RELU")])


@pytest.mark.parametrize("in_size, kernel, out_size, padding, head, tail", [
    (16, 3, 32, "SAME", [0, 0, 0, 0], [0, 1, 1, 0]),
    (16, 4, 32, "SAME", [0, 1, 1, 0], [0, 1, 1, 0]),
    (16, 1, 32, "SAME", [0, 0, 0, 0], [0, 0, 0, 0]),
    (16, 3, 33, "VALID", [0, 0, 0, 0], [0, 0, 0, 0]),
])
def test_transposed_convolution_padding(in_size, kernel, out_size, padding, head, tail, capsys):
    node = record(transpose_conv(in_size, kernel, out_size, padding=padding), "y")
    assert list(node) == ["op", "input", "filter", "dilation", "stride", "head", "tail", "activation", "datatype",
                          "format", "output_shape", "bias"]
    assert (node["head"], node["tail"]) == (head, tail)
    assert node["output_shape"] == [1, out_size, out_size, 8] and node["activation"] == "relu"


@pytest.mark.parametrize("bias, inputs", [(None, 4), ("b", 3)])
def test_transposed_convolution_without_bias(bias, inputs, capsys):
    importer = transpose_conv(16, 3, 32, bias=bias, inputs=inputs)
    assert "bias" not in record(importer, "y") and in_edges(importer, "y") == ["x", "w"]


def test_transposed_convolution_with_unknown_output_shape_takes_the_tensors(capsys):
    node = record(transpose_conv(16, 3, 32, shape_known=False), "y")
    assert node["output_shape"] == [1, 32, 32, 8]
    assert capsys.readouterr().out.splitlines() == [
        "WARNING: Calculations are unable to provide                 output shape, using tensor shape, which may"
        "                 be incorrect in specific cases."]


@pytest.mark.parametrize("in_shape, window, stride, padding, out_shape, head, tail", [
    ([1, 7, 7, 8], [3, 3], [2, 2], "SAME", [1, 4, 4, 8], [0, 1, 1, 0], [0, 1, 1, 0]),
    ([1, 8, 8, 8], [3, 3], [2, 2], "SAME", [1, 4, 4, 8], [0, 0, 0, 0], [0, 1, 1, 0]),
    ([1, 9, 6, 4], [3, 2], [2, 1], "SAME", [1, 5, 6, 4], [0, 1, 0, 0], [0, 1, 1, 0]),
    ([1, 6, 6, 4], [1, 1], [4, 4], "SAME", [1, 2, 2, 4], [0, 0, 0, 0], [0, 0, 0, 0]),
    ([1, 7, 7, 8], [2, 2], [2, 2], "VALID", [1, 3, 3, 8], [0, 0, 0, 0], [0, 0, 0, 0]),
])
@pytest.mark.parametrize("code, name", [("AVERAGE_POOL_2D", "avg_pool"), ("MAX_POOL_2D", "max_pool")])
def test_pooling_window(code, name, in_shape, window, stride, padding, out_shape, head, tail, capsys):
    importer = dispatched({"x": t(in_shape), "y": t([1, 1, 1, 1])},
                          [op(code, ["x"], ["y"], "Pool2DOptions", padding=padding, filter_height=window[0],
                              filter_width=window[1], stride_h=stride[0], stride_w=stride[1],
                              fused_activation_function="RELU")])
    node = record(importer, "y")
    assert list(node) == ["op", "input", "size", "stride", "head", "tail", "activation", "datatype", "format",
                          "output_shape"]
    assert node["op"] == name and node["output_shape"] == out_shape
    assert (node["head"], node["tail"], node["activation"]) == (head, tail, "relu")
    assert node["size"] == [1, *window, 1] and node["stride"] == [1, *stride, 1]


def pool(in_shape, window, stride, padding):
    return dispatched({"x": t(in_shape), "y": t([1, 1, 1, 1])},
                      [op("MAX_POOL_2D", ["x"], ["y"], "Pool2DOptions", padding=padding, filter_height=window,
                          filter_width=window, stride_h=stride, stride_w=stride)])


def conv_over_space_to_batch(side):
    return dispatched({"x": t([1, side, side, 1]), "block": t([2], "INT32", [2, 2]), "pads": t([2, 2], "INT32", [0] * 4),
                       "s": t([4, side // 2, side // 2, 1]), "w": t([1, 3, 3, 1], data=[0.1] * 9),
                       "b": t([1], data=[0.0]), "c": t([4, 1, 1, 1])},
                      [op("SPACE_TO_BATCH_ND", ["x", "block", "pads"], ["s"]),
                       op("CONV_2D", ["s", "w", "b"], ["c"], "Conv2DOptions", padding="VALID", stride_h=1, stride_w=1)])


# The interpreter gives such a window an empty output; the message names the operator's output.
@pytest.mark.parametrize("make, message", [
    (lambda: conv([1, 4, 4, 4], [8, 5, 5, 4], padding="VALID", stride=2),
     "A VALID window of 5 in node y is larger than its input of 4"),
    (lambda: conv([1, 8, 8, 4], [8, 5, 5, 4], padding="VALID", dilation=2),
     "A VALID window of 9 in node y is larger than its input of 8"),
    (lambda: pool([1, 3, 3, 1], 4, 2, "VALID"), "A VALID window of 4 in node y is larger than its input of 3"),
    (lambda: conv_over_space_to_batch(2), "A VALID window of 5 in node c is larger than its input of 2"),
])
def test_valid_window_larger_than_its_input(make, message, capsys):
    with pytest.raises(ValueError, match=f"^{message}$"):
        make()


@pytest.mark.parametrize("code, options, mode", [("RESIZE_BILINEAR", "ResizeBilinearOptions", 1),
                                                 ("RESIZE_NEAREST_NEIGHBOR", "ResizeNearestNeighborOptions", 0)])
def test_resize(code, options, mode, capsys):
    importer = dispatched({"x": t([1, 16, 16, 8]), "size": t([2], "INT32", [8, 32]), "y": t([1, 1, 1, 8])},
                          [op(code, ["x", "size"], ["y"], options, half_pixel_centers=True)])
    assert record(importer, "y") == {"op": "resize", "input": "x", "mode": mode, "align_corners": False,
                                     "half_pixel_centers": True, "datatype": np.float32,
                                     "output_shape": [1, 8, 32, 8]}
    assert in_edges(importer, "y") == ["x"]


def test_resize_to_an_unknown_size_stops_the_import(capsys):
    with pytest.raises(KeyError, match="^RESIZE_BILINEAR node y reads its size from size, which is computed at run "
                                       "time") as caught:
        dispatched({"x": t([1, 16, 16, 8]), "size": t([2], "INT32"), "y": t([1, 1, 1, 8])},
                   [op("RESIZE_BILINEAR", ["x", "size"], ["y"], "ResizeBilinearOptions")])
    assert caught.value.args == ("np_tensor",)


def dense(a_shape, units, depth, keep=False, a_data=None, bias=True, type_="FLOAT32", activation="NONE"):
    quant = ([1.0], [0], 0) if type_ == "INT8" else None
    tensors = {"a": t(a_shape, type_, a_data, quant),
               "w": t([units, depth], type_, (np.arange(units * depth) % 5 - 2).tolist(), quant),
               "b": t([units], type_, list(range(units)), quant), "y": t([1, units], type_, quant=quant)}
    operands = ["a", "w", "b"] if bias else ["a", "w", None] if bias is False else ["a", "w"]
    return dispatched(tensors, [op("FULLY_CONNECTED", operands, ["y"],
                                   "FullyConnectedOptions", keep_num_dims=keep,
                                   fused_activation_function=activation)])


@pytest.mark.parametrize("a_shape, units, depth, keep, out_shape", [
    ([1, 1, 1, 1024], 1000, 1024, False, [1, 1000]),
    ([4, 16], 10, 16, False, [4, 10]),
    ([1, 64, 8], 6, 8, True, [1, 64, 6]),
    ([2, 5, 8], 6, 8, False, [10, 6]),
    ([-1, 8], 6, 8, False, [-1, 6]),
    ([2 ** 31 - 1] * 3 + [8], 6, 8, False, [2 ** 31 - 1, 6]),
])
def test_fully_connected_shape(a_shape, units, depth, keep, out_shape, capsys):
    node = record(dense(a_shape, units, depth, keep), "y")
    assert list(node) == ["op", "A", "B", "bias", "activation", "datatype", "output_shape"]
    assert node["output_shape"] == out_shape


@pytest.mark.parametrize("type_, quantized, bias", [
    ("FLOAT32", False, False), ("INT8", True, False), ("INT16", False, False), ("FLOAT32", False, None)])
def test_fully_connected_without_bias(type_, quantized, bias, capsys):
    """An omitted bias (-1) or a two-input operator reads a zero bias."""
    importer = dense([1, 4], 3, 4, bias=bias, type_=type_)
    zeros = record(importer, "y_zq_linear_zeros_bias")
    assert list(zeros)[:4] == ["op", "datatype", "output_shape", "np_tensor"]
    assert zeros["output_shape"] == [3] and zeros["np_tensor"].dtype == np.dtype(type_.lower())
    assert ("quant_scale" in zeros) == quantized
    if quantized:
        assert zeros["zero_point"].dtype == np.int8 and zeros["quant_axis"] == 0
    assert in_edges(importer, "y") == ["a", "w", "y_zq_linear_zeros_bias"]


@pytest.mark.parametrize("keep, a_shape", [(False, [2, 2, 4]), (True, [2, 2, 4]), (False, [3, 4])])
def test_fully_connected_folds_with_its_activation(keep, a_shape, capsys):
    a = (np.arange(np.prod(a_shape)) - 6).astype(np.float32).reshape(a_shape)
    importer = dense(a_shape, 3, 4, keep, a_data=a.ravel().tolist(), activation="RELU")
    node = record(importer, "y")
    w = (np.arange(12) % 5 - 2).astype(np.float32).reshape(3, 4)
    expected = np.maximum(a.reshape(-1, 4) @ w.T + np.float32([0, 1, 2]), 0)
    if keep:
        expected = expected.reshape(*a_shape[:-1], 3)
    assert list(node["np_tensor"].shape) == node["output_shape"]
    np.testing.assert_array_equal(node["np_tensor"], expected)
    assert node["activation"] == "relu" and capsys.readouterr().out == ""


def test_fully_connected_too_large_to_compute_is_not_folded(capsys):
    """12000 rows of one value times 12000 units would be 144 million values."""
    importer = dense([12000, 1], 12000, 1, a_data=np.ones(12000).tolist())
    assert capsys.readouterr().out.splitlines() == ["Calculation not implemented for FULLY_CONNECTED"]
    node = record(importer, "y")
    assert "np_tensor" not in node and node["output_shape"] == [12000, 12000]
