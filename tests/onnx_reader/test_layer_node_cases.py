"""The onnx wheel's single-node test cases of the layer operators: each imports with the
shape of its reference output, or is refused with an error naming its node. Those of the
resize, average pooling, softmax and transposed convolution operators also convert to
onnxruntime's numbers."""
import contextlib
import io
import re

import numpy as np
import pytest

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from layer_models import NODE_CASES, import_graph, node_case_index
from onnx_reference import reference_session
from zorvane_kfm.model_writer import ZorvaneExporter

INDEX = node_case_index()

# Cases the reader refuses, with the error that names the node.
REFUSED = {
    "test_averagepool_2d_dilations": "Node y: dilated pooling is not supported",
    "test_maxpool_2d_dilations": "Node y: dilated pooling is not supported",
    "test_convtranspose_dilations": "Node Y: dilated transposed convolution is not supported",
    "test_convtranspose_group_2": "Node Y: grouped transposed convolution is not supported",
    "test_convtranspose_group_2_image_3": "Node Y: grouped transposed convolution is not supported",
    "test_edge_pad": "Unable to support pad type edge.",
    "test_reflect_pad": "Unable to support pad type reflect.",
    "test_wrap_pad": "Unable to support pad type wrap.",
    # onnxruntime normalizes by each batch's own statistics there, not by the given mean and variance
    **{name: "Node y: BatchNormalization with training_mode=1 normalizes by the statistics of each batch"
       for name in ("test_batchnorm_epsilon_training_mode", "test_batchnorm_example_training_mode")},
    "test_gemm_all_attributes": "Node y: a transposed A",
    "test_gemm_transposeA": "Node y: a transposed A",
    "test_gemm_alpha": "Node y: alpha other than 1",
    "test_gemm_beta": "Node y: beta other than 1",
    "test_gru_batchwise": "Node Y: layout 1",
    "test_gru_bidirectional": "Node Y: direction bidirectional",
    "test_gru_reverse": "Node Y: direction reverse",
    "test_gru_defaults": "Node Y_h: the bias input B is required",
    "test_gru_seq_length": "Node Y_h: the initial state initial_h is required",
    "test_gru_with_initial_bias": "Node Y_h: the initial state initial_h is required",
    **{name: "Node Y: crop and resize is not supported"
       for name in INDEX if name.startswith("test_resize_tf_crop_and_resize")},
    **{name: "Node Y: mode cubic is not supported" for name in INDEX if name.startswith("test_resize") and "cubic" in name},
    "test_resize_downsample_scales_linear_antialias": "Node Y: antialiased downscaling is not supported",
    "test_resize_downsample_sizes_linear_antialias": "Node Y: antialiased downscaling is not supported",
    # ONNX reads these where no resize layer does: between its pixels at a scale other than in / out,
    # or rounding other than the layer's
    **{name: "samples where no resize layer can" for name in (
        "test_resize_downsample_scales_linear", "test_resize_downsample_scales_linear_align_corners",
        "test_resize_downsample_scales_linear_half_pixel_symmetric",
        "test_resize_upsample_scales_linear_half_pixel_symmetric",
        "test_resize_downsample_sizes_linear_pytorch_half_pixel", "test_resize_downsample_sizes_nearest",
        "test_resize_downsample_sizes_nearest_not_smaller", "test_resize_upsample_sizes_nearest_ceil_half_pixel",
        "test_resize_upsample_sizes_nearest_floor_align_corners",
        "test_resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric")},
}
REFUSED.update({name: "Node y: blocked quantization is not supported" for name in INDEX if "_blocked" in name})
# Only two spatial axes are built: 1-D and 3-D windows are refused naming the node.
REFUSED.update({name: "needs 4 dimensions" for name in INDEX
                if any(tag in name for tag in ("_1d", "_3d")) and INDEX[name]["op"] in
                {"AveragePool", "MaxPool", "ConvTranspose", "Conv"}})

# Cases outside these handlers: element types the reader's type table lacks, and extra
# outputs (argmax indices) that no handler produces.
OUTSIDE = {name for name, case in INDEX.items() if any(
    tag in name for tag in ("e4m3", "e5m2", "float4", "int4", "int2", "uint4", "uint2"))}
OUTSIDE |= {"test_maxpool_with_argmax_2d_precomputed_pads", "test_maxpool_with_argmax_2d_precomputed_strides"}

IMPORTED = sorted(set(INDEX) - set(REFUSED) - OUTSIDE)


@pytest.mark.parametrize("case", IMPORTED)
def test_node_case_imports_with_the_reference_shape(case):
    graph, _ = import_graph((NODE_CASES / f"{case}.onnx").read_bytes())
    for output, shape in INDEX[case]["outputs"].items():
        if output:
            assert list(graph.nodes[output]["output_shape"]) == shape, output


@pytest.mark.parametrize("case", sorted(REFUSED))
def test_node_case_is_refused_naming_the_node(case):
    with pytest.raises(ValueError, match=re.escape(REFUSED[case])):
        import_graph((NODE_CASES / f"{case}.onnx").read_bytes())



NUMERIC = [case for case in IMPORTED if INDEX[case]["op"] in {"Resize", "AveragePool", "Softmax", "ConvTranspose"}]


def channels_last(array):
    return array.transpose(0, 2, 3, 1) if array.ndim == 4 else array


@pytest.mark.parametrize("case", NUMERIC)
def test_node_case_converts_to_onnxruntimes_numbers(case):
    path = NODE_CASES / f"{case}.onnx"
    session = reference_session(str(path))
    rng = np.random.default_rng(7)
    feeds = {i.name: rng.uniform(-4, 4, i.shape).astype(np.float32) for i in session.get_inputs()}
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = import_model(str(path), {"input_format": "nchw"})
        kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=case).run()
    actual = evaluate(kfm_bytes, {name: channels_last(value) for name, value in feeds.items()})
    for output, expected in zip(outputs, session.run(outputs, feeds)):
        np.testing.assert_allclose(actual[output], channels_last(expected), rtol=1e-5, atol=1e-5, err_msg=output)
