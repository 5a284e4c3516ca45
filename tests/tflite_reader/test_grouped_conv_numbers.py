"""A TFLite CONV_2D whose filter spans fewer input channels than its input holds is a grouped
convolution: it converts to a grouped conv2d layer that computes what the interpreter computes,
float or quantized per output channel, or is refused naming the operator when the channels do
not split into groups."""
import numpy as np
import pytest

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from op_models import build, op, t
from tflite_models import interpreter_output
from zorvane_kfm.model_writer import ZorvaneExporter

RNG = np.random.default_rng(24)


def grouped_model(in_channels, filter_shape, out_shape, padding="SAME", stride=1, quantized=False):
    """x [1, 6, 6, in_channels] -> CONV_2D -> y; int8 with one filter scale per output channel when quantized."""
    outputs = filter_shape[0]
    w = RNG.standard_normal(filter_shape).astype(np.float32)
    b = RNG.standard_normal(outputs).astype(np.float32)
    options = dict(padding=padding, stride_w=stride, stride_h=stride)
    if not quantized:
        tensors = {"x": t([1, 6, 6, in_channels]), "w": t(filter_shape, data=w), "b": t([outputs], data=b),
                   "y": t(out_shape)}
        return build(tensors, [op("CONV_2D", ["x", "w", "b"], ["y"], "Conv2DOptions", **options)])
    w_scales = np.abs(w).reshape(outputs, -1).max(axis=1) / 127
    x_scale, y_scale = 0.03, 0.1
    tensors = {
        "x": t([1, 6, 6, in_channels], "INT8", quant=([x_scale], [1], 0)),
        "w": t(filter_shape, "INT8", data=np.round(w / w_scales[:, None, None, None]).astype(np.int8),
               quant=(list(w_scales.astype(float)), [0] * outputs, 0)),
        "b": t([outputs], "INT32", data=np.round(b / (x_scale * w_scales)).astype(np.int32),
               quant=(list((x_scale * w_scales).astype(float)), [0] * outputs, 0)),
        "y": t(out_shape, "INT8", quant=([y_scale], [-3], 0)),
    }
    return build(tensors, [op("CONV_2D", ["x", "w", "b"], ["y"], "Conv2DOptions", **options)])


@pytest.mark.parametrize("in_channels,filter_shape,out_shape,padding,stride,quantized", [
    (4, [6, 3, 3, 2], [1, 6, 6, 6], "SAME", 1, False),
    (8, [8, 1, 1, 2], [1, 6, 6, 8], "SAME", 1, False),
    (6, [9, 3, 3, 2], [1, 2, 2, 9], "VALID", 2, False),
    (4, [4, 3, 3, 1], [1, 6, 6, 4], "SAME", 1, False),
    (4, [6, 3, 3, 2], [1, 6, 6, 6], "SAME", 1, True),
], ids=["two groups", "four groups of 1x1", "three groups strided", "one input channel each", "int8 per channel"])
def test_grouped_conv_computes_the_interpreters_numbers(in_channels, filter_shape, out_shape, padding, stride,
                                                        quantized, tmp_path):
    path = tmp_path / "grouped.tflite"
    path.write_bytes(grouped_model(in_channels, filter_shape, out_shape, padding, stride, quantized))
    graph, inputs, outputs = import_model(str(path))
    conv = graph.nodes[outputs[0]]
    assert conv["groups"] == in_channels // filter_shape[3]
    # [kh, kw, out, in / groups], as depthwise filters are kept
    filter_node = graph.nodes[conv["filter"]]
    assert list(filter_node["output_shape"]) == [filter_shape[1], filter_shape[2], filter_shape[0], filter_shape[3]]
    if quantized:
        assert filter_node["quant_axis"] == 2
    x = RNG.standard_normal((1, 6, 6, in_channels)).astype(np.float32)
    if quantized:
        x = np.clip(np.round(x / 0.03) + 1, -128, 127).astype(np.int8)
    expected = interpreter_output(path.read_bytes(), x)
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="grouped").run()
    actual = evaluate(kfm_bytes, {inputs[0]: x})[outputs[0]]
    if quantized:
        assert np.abs(actual.astype(int) - expected.astype(int)).max() <= 1
    else:
        np.testing.assert_allclose(actual, expected, rtol=1e-4, atol=1e-4)


def test_filter_channels_that_do_not_split_the_input_are_refused(tmp_path):
    path = tmp_path / "uneven.tflite"
    path.write_bytes(grouped_model(4, [6, 3, 3, 3], [1, 6, 6, 6]))
    with pytest.raises(ValueError, match="Convolution y has a filter over 3 input channels, which do not split its 4 "
                                         "input channels and 6 outputs into groups"):
        import_model(str(path))
