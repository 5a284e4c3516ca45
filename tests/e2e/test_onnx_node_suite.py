"""Every node test case of the onnx wheel, with both input layouts of the convert command, either
converts to a model that computes the case's expected outputs, or is refused in one line that says
what stopped it; none converts to other numbers, and none ends in a bare KeyError."""
import collections

import pytest

import convert
from onnx_node_suite import is_clear, node_cases, outcome

INPUT_FORMATS = ["none", "nchw"]


@pytest.fixture(scope="module")
def outcomes():
    return {(case.name, input_format): outcome(case, input_format)
            for input_format in INPUT_FORMATS for case in node_cases()}


def test_the_suite_is_the_wheels_node_cases(outcomes):
    names = {name for name, _ in outcomes}
    assert len(names) > 1500 and {"test_conv_with_strides_padding", "test_softmax_axis_1", "test_gemm_default_no_bias",
                                  "test_resize_upsample_scales_nearest"} <= names


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_no_case_converts_to_other_numbers(outcomes, input_format):
    wrong = {name: what for (name, layout), (kind, what) in outcomes.items()
             if layout == input_format and kind == "wrong"}
    assert wrong == {}


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_every_refusal_is_one_line_that_says_what_it_is(outcomes, input_format):
    unclear = {name: convert.failure_line(error) if isinstance(error, convert.REFUSALS) else repr(error)
               for (name, layout), (kind, error) in outcomes.items()
               if layout == input_format and kind == "refused" and not is_clear(error)}
    assert unclear == {}


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_the_layers_the_converter_builds_compute_the_expected_outputs(outcomes, input_format):
    """The main layer kinds are among the matching cases, so the suite checks numbers, not only refusals."""
    matching = {name for (name, layout), (kind, _) in outcomes.items() if layout == input_format and kind == "match"}
    assert {"test_conv_with_strides_padding", "test_basic_conv_with_padding", "test_gemm_default_no_bias",
            "test_gemm_transposeB", "test_softmax_axis_1", "test_add_bcast", "test_relu", "test_concat_3d_axis_1",
            "test_slice", "test_transpose_all_permutations_0", "test_quantizelinear",
            "test_div_int8", "test_maxpool_2d_pads", "test_averagepool_2d_pads_count_include_pad",
            "test_batchnorm_example", "test_resize_upsample_scales_nearest"} <= matching
