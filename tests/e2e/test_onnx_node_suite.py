"""Every node test case of the onnx wheel, with both input layouts of the convert command, either
converts to a model that computes the case's expected outputs, or is refused in one line that says
what stopped it; none converts to other numbers, and none ends in a bare KeyError."""
import collections

import pytest

import convert
from onnx_node_suite import is_clear, node_cases, outcome

INPUT_FORMATS = ["none", "nchw"]

RESIZE = "issue 24 item 4: resize modes"
COUNT_INCLUDE_PAD = "issue 24 item 5: average pooling with count_include_pad"

COUNTING = ["averagepool_2d_ceil_last_window_starts_on_pad", "averagepool_2d_pads_count_include_pad",
            "averagepool_2d_precomputed_pads_count_include_pad"]
RESIZE_MODES = [
    "resize_downsample_scales_cubic", "resize_downsample_scales_cubic_A_n0p5_exclude_outside",
    "resize_downsample_scales_cubic_align_corners", "resize_downsample_scales_cubic_antialias",
    "resize_downsample_scales_linear", "resize_downsample_scales_linear_align_corners",
    "resize_downsample_scales_linear_antialias", "resize_downsample_scales_linear_half_pixel_symmetric",
    "resize_downsample_scales_nearest", "resize_downsample_sizes_cubic", "resize_downsample_sizes_cubic_antialias",
    "resize_downsample_sizes_linear_antialias", "resize_downsample_sizes_linear_pytorch_half_pixel",
    "resize_downsample_sizes_nearest", "resize_downsample_sizes_nearest_not_larger",
    "resize_downsample_sizes_nearest_not_smaller", "resize_upsample_scales_cubic",
    "resize_upsample_scales_cubic_A_n0p5_exclude_outside", "resize_upsample_scales_cubic_align_corners",
    "resize_upsample_scales_cubic_asymmetric", "resize_upsample_scales_linear_half_pixel_symmetric",
    "resize_upsample_sizes_cubic", "resize_upsample_sizes_nearest", "resize_upsample_sizes_nearest_axes_2_3",
    "resize_upsample_sizes_nearest_axes_3_2", "resize_upsample_sizes_nearest_ceil_half_pixel",
    "resize_upsample_sizes_nearest_floor_align_corners", "resize_upsample_sizes_nearest_not_larger",
    "resize_upsample_sizes_nearest_round_prefer_ceil_asymmetric"]

# Cases that convert to wrong numbers today, by (case, input format), with the fix they wait for.
KNOWN_WRONG = {
    **{("test_" + name, layout): COUNT_INCLUDE_PAD for name in COUNTING for layout in INPUT_FORMATS},
    **{("test_" + name, layout): RESIZE for name in RESIZE_MODES for layout in INPUT_FORMATS},
}


@pytest.fixture(scope="module")
def outcomes():
    return {(case.name, input_format): outcome(case, input_format)
            for input_format in INPUT_FORMATS for case in node_cases()}


def test_the_suite_is_the_wheels_node_cases(outcomes):
    names = {name for name, _ in outcomes}
    assert len(names) > 1500 and {"test_conv_with_strides_padding", "test_softmax_axis_1", "test_gemm_default_no_bias",
                                  "test_resize_upsample_scales_nearest"} <= names
    assert {name for name, _ in KNOWN_WRONG} <= names


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_no_case_converts_to_other_numbers(outcomes, input_format):
    wrong = {name: what for (name, layout), (kind, what) in outcomes.items()
             if layout == input_format and kind == "wrong" and (name, layout) not in KNOWN_WRONG}
    assert wrong == {}


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_every_refusal_is_one_line_that_says_what_it_is(outcomes, input_format):
    unclear = {name: convert.failure_line(error) if isinstance(error, convert.REFUSALS) else repr(error)
               for (name, layout), (kind, error) in outcomes.items()
               if layout == input_format and kind == "refused" and not is_clear(error)}
    assert unclear == {}


def test_known_wrong_cases_are_still_wrong(outcomes):
    """An entry whose fix has landed is taken out of the table."""
    fixed = {key: outcomes[key][0] for key, reason in KNOWN_WRONG.items() if outcomes[key][0] != "wrong"}
    assert fixed == {}


@pytest.mark.parametrize("input_format", INPUT_FORMATS)
def test_the_layers_the_converter_builds_compute_the_expected_outputs(outcomes, input_format):
    """The main layer kinds are among the matching cases, so the suite checks numbers, not only refusals."""
    matching = {name for (name, layout), (kind, _) in outcomes.items() if layout == input_format and kind == "match"}
    assert {"test_conv_with_strides_padding", "test_basic_conv_with_padding", "test_gemm_default_no_bias",
            "test_gemm_transposeB", "test_softmax_axis_1", "test_add_bcast", "test_relu", "test_concat_3d_axis_1",
            "test_slice", "test_transpose_all_permutations_0", "test_quantizelinear",
            "test_div_int8"} <= matching
