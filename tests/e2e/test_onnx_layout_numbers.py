"""ONNX models whose numbers hang on the channels-last rewrite compute onnxruntime's numbers once
converted: grouped filters, a pooling, resize or batch normalization as the first layer, a pad kept
between layers, a slice naming width before height, channel shuffles through 5-D reshapes, an open
batch that is not the first dimension, and single operators behind a convolution."""
import functools
from pathlib import Path

import numpy as np
import onnx
import pytest

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "layout"
TO_NHWC = [0, 2, 3, 1]


def converted(path, **onnx_options):
    """The KFM bytes, the import graph and its input and output names."""
    graph, inputs, outputs = convert.import_model(str(path), onnx_options)
    kfm_bytes = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name=Path(path).stem).run()
    return kfm_bytes, graph, inputs, outputs


def as_written(graph, name, array):
    """An ONNX array in the layout the file keeps for tensor `name`: channels-last where the
    converter turned it."""
    record = graph.nodes[name]
    if array.ndim == 4 and list(record["output_shape"]) != list(array.shape):
        assert list(record["output_shape"]) == list(array.transpose(TO_NHWC).shape), name
        return array.transpose(TO_NHWC)
    if array.ndim == 4 and record["format"] == "nhwc":
        return array.transpose(TO_NHWC)
    return array


def assert_matches(path, feeds, expected, **onnx_options):
    kfm_bytes, graph, inputs, outputs = converted(path, **onnx_options)
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})
    assert sorted(actual) == sorted(expected)
    for name, value in expected.items():
        value = as_written(graph, name, value)
        assert actual[name].shape == value.shape, name
        np.testing.assert_allclose(actual[name], value, rtol=1e-4, atol=1e-5 * max(1.0, np.abs(value).max()),
                                   err_msg=name)


def sidecar(name):
    kept = np.load(MODELS / f"{name}.npz")
    feeds = {key.split(":", 1)[1]: kept[key] for key in kept.files if key.startswith("input:")}
    expected = {key.split(":", 1)[1]: kept[key] for key in kept.files if key.startswith("output:")}
    return feeds, expected


LAYOUT_MODELS = [
    pytest.param("grouped_convs", id="grouped filters between plain and depthwise ones"),
    pytest.param("avg_pool_first", id="average pool reading the model input"),
    pytest.param("batch_norm_first", id="batch normalization reading the model input"),
    pytest.param("resize_first", id="2x resize of [1,3,5,5] reading the model input"),
    pytest.param("pad_between", id="pad of 1.5 between conv and max pool"),
    pytest.param("slice_axes", id="slice with axes [3,2]"),
    pytest.param("channel_shuffle", id="conv, reshape to 5-D, transpose, reshape, conv"),
    pytest.param("shuffle_blocks", id="ShuffleNetV2 blocks simplified by onnxsim"),
    # one operator behind a convolution
    pytest.param("conv_transpose_output_shape", id="transposed convolution to output_shape, odd total crop"),
    pytest.param("conv_transpose_output_shape_upper", id="transposed convolution to output_shape, SAME_UPPER"),
    pytest.param("matmul_constant", id="4-D matmul with a constant"),
    pytest.param("matmul_transposed_self", id="x @ x^T"),
    pytest.param("matmul_between_convs", id="4-D matmul between convolutions"),
    pytest.param("transpose_between_convs", id="transpose [0,2,3,1] between convolutions"),
    pytest.param("conv_minus_input", id="minus a 2-D graph input"),
    pytest.param("input_minus_conv", id="a 3-D graph input minus"),
    pytest.param("pad_crop", id="pad with negative amounts"),
    pytest.param("pad_crop_only", id="pad with negative amounts only"),
    pytest.param("pad_crop_before_conv", id="pad with negative amounts before an unpadded convolution"),
    pytest.param("pad_crop_before_padded_conv", id="pad with negative amounts folded into a convolution's padding"),
]


@pytest.mark.parametrize("name", LAYOUT_MODELS)
@pytest.mark.parametrize("input_format", ["none", "nchw"])
def test_layout_model_computes_onnxruntimes_numbers(name, input_format):
    feeds, expected = sidecar(name)
    assert_matches(MODELS / f"{name}.onnx", feeds, expected, input_format=input_format)


def output_step(path):
    """The scale of the dequantize that yields the model's output."""
    model = onnx.load(str(path))
    (last,) = [node for node in model.graph.node if node.output[0] == model.graph.output[0].name]
    (scale,) = [t for t in model.graph.initializer if t.name == last.input[1]]
    return float(onnx.numpy_helper.to_array(scale))


def test_grouped_filters_quantized_per_output_channel_stay_within_a_few_steps():
    path = MODELS / "grouped_convs_qdq.onnx"
    feeds, expected = sidecar("grouped_convs_qdq")
    kfm_bytes, graph, inputs, outputs = converted(path)
    filters = [graph.nodes[record["filter"]] for _, record in graph.nodes(data=True) if record["op"] == "conv"]
    # per-channel scales run along the output channels: entry 2 of [kh, kw, out, in / groups] once grouped
    assert sorted(f["quant_axis"] for f in filters) == [2, 2, 2, 3]
    actual = evaluate(kfm_bytes, {name: as_written(graph, name, feeds[name]) for name in inputs})[outputs[0]]
    reference = as_written(graph, outputs[0], expected["output"])
    assert np.abs(actual - reference).max() <= 3 * output_step(path)


@pytest.mark.parametrize("batch", [1, 3])
def test_gru_takes_the_batch_where_its_input_leaves_it_open(batch):
    path = MODELS / "gru_open_batch.onnx"
    rng = np.random.default_rng(batch)
    feeds = {"input": rng.standard_normal((3, batch, 4)).astype(np.float32),
             "state": rng.standard_normal((1, batch, 5)).astype(np.float32)}
    (expected,) = reference_session(str(path)).run(None, feeds)
    _, graph, _, outputs = converted(path, batch=batch)
    assert list(graph.nodes[outputs[0]]["output_shape"]) == list(expected.shape)
    assert_matches(path, feeds, {outputs[0]: expected}, batch=batch)


# The onnx wheel's single-node cases of pooling and batch normalization over 2-D images; the
# statistics of batch normalization become initializers.
NODE_CASES = [
    "test_averagepool_2d_default", "test_averagepool_2d_pads", "test_averagepool_2d_strides",
    "test_averagepool_2d_same_upper", "test_averagepool_2d_same_lower", "test_averagepool_2d_ceil",
    "test_averagepool_2d_precomputed_pads",
    "test_averagepool_2d_precomputed_strides", "test_averagepool_2d_precomputed_same_upper",
    "test_maxpool_2d_default", "test_maxpool_2d_uint8", "test_maxpool_2d_pads", "test_maxpool_2d_strides", "test_maxpool_2d_same_upper",
    "test_maxpool_2d_same_lower", "test_maxpool_2d_ceil", "test_maxpool_2d_ceil_output_size_reduce_by_one",
    "test_maxpool_2d_precomputed_pads", "test_maxpool_2d_precomputed_strides",
    "test_maxpool_2d_precomputed_same_upper", "test_globalaveragepool", "test_globalaveragepool_precomputed",
    "test_batchnorm_example", "test_batchnorm_epsilon",
]


@functools.lru_cache(maxsize=None)
def node_cases():
    from onnx.backend.test.case.node import collect_testcases

    return {case.name: case for case in collect_testcases(None) if case.name in NODE_CASES}


def with_constant_parameters(case):
    """The case's model with every input but the first made an initializer, and its data."""
    model = onnx.ModelProto()
    model.CopyFrom(case.model)
    inputs, outputs = case.data_sets[0]
    graph = model.graph
    for value_info, array in zip(list(graph.input)[1:], inputs[1:]):
        graph.initializer.append(onnx.numpy_helper.from_array(array, value_info.name))
        graph.input.remove(value_info)
    feeds = {graph.input[0].name: inputs[0]}
    return model, feeds, {o.name: value for o, value in zip(graph.output, outputs)}


@pytest.mark.parametrize("name", NODE_CASES)
@pytest.mark.parametrize("input_format", ["none", "nchw"])
def test_node_case_of_a_channels_first_layer_computes_its_expected_output(name, input_format, tmp_path):
    model, feeds, expected = with_constant_parameters(node_cases()[name])
    path = tmp_path / f"{name}.onnx"
    onnx.save(model, str(path))
    assert_matches(path, feeds, expected, input_format=input_format)
