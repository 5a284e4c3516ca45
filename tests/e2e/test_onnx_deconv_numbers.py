"""torch's ConvTranspose2d exports (tests/models/generators/onnx_deconv_models.py) convert to onnxruntime's
numbers: output_padding above, equal to or below the end padding, with and without a bias. Above it, the
output reaches past the full transposed convolution, and those rows and columns hold the bias alone. So
does an output_shape past it, on graphs made with onnx's helpers; what onnxruntime refuses is refused."""
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import evaluate
from onnx_reference import reference_session

DECONV = Path(__file__).resolve().parents[1] / "models" / "onnx" / "deconv"
# case -> the rows and columns past the full transposed output (height, width)
PAST_THE_END = {
    "beyond_end": (1, 1),
    "beyond_end_no_bias": (1, 1),
    "beyond_end_cropped_start": (2, 0),
    "equal_to_end": (0, 0),
    "below_end": (0, 0),
}


@pytest.mark.parametrize("case, past", PAST_THE_END.items(), ids=PAST_THE_END)
def test_a_torch_transposed_convolution_converts_to_onnxruntimes_numbers(case, past, tmp_path, capsys):
    path, out = DECONV / f"{case}.onnx", tmp_path / "model.kfm"
    assert convert.run_command([str(path), str(out)]) == 0, capsys.readouterr().err
    assert "WARNING" not in capsys.readouterr().out
    x = np.random.default_rng(4).standard_normal([1, 3, 5, 4]).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"input": x})[0].transpose(0, 2, 3, 1)
    actual = evaluate(out.read_bytes(), {"input": x.transpose(0, 2, 3, 1)})["output"]
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)
    # what the rows and columns past the end hold: the bias alone, or 0
    rows, columns = past
    for edge in [expected[:, expected.shape[1] - rows:], expected[:, :, expected.shape[2] - columns:]]:
        assert np.all(edge == edge[:1, :1, :1])


def transposed(kernel, **attributes):
    """A ConvTranspose of 2 into 3 channels over an input [1, 2, 3, 4], with a bias."""
    weights = np.random.default_rng(1).standard_normal([2, 3, *kernel]).astype(np.float32)
    graph = helper.make_graph(
        [helper.make_node("ConvTranspose", ["x", "w", "b"], ["y"], **attributes)], "g",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 2, 3, 4])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
        [numpy_helper.from_array(weights, "w"), numpy_helper.from_array(np.array([10, 5, 3], np.float32), "b")])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


# An output_shape past the full transposed output (2 x 3 under stride 3 x 2 gives 8 x 9): onnxruntime
# puts the extra rows and columns at the end, up to a stride less 1 past it.
OUTPUT_SHAPES = {
    "one past": transposed([2, 3], strides=[3, 2], output_shape=[9, 10]),
    "a stride less 1 past": transposed([2, 3], strides=[3, 2], output_shape=[10, 9]),
    "with output_padding": transposed([2, 3], strides=[3, 2], output_shape=[10, 9], output_padding=[1, 0]),
    "with SAME_UPPER": transposed([2, 3], strides=[3, 2], output_shape=[10, 10], auto_pad="SAME_UPPER"),
}


@pytest.mark.parametrize("onnx_model", OUTPUT_SHAPES.values(), ids=OUTPUT_SHAPES)
def test_an_output_shape_past_the_full_output_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    assert convert.run_command([str(path), str(out)]) == 0, capsys.readouterr().err
    x = np.random.default_rng(4).standard_normal([1, 2, 3, 4]).astype(np.float32)
    expected = reference_session(str(path)).run(None, {"x": x})[0].transpose(0, 2, 3, 1)
    actual = evaluate(out.read_bytes(), {"x": x.transpose(0, 2, 3, 1)})["y"]
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)


# What onnxruntime refuses to run is refused naming the node.
REFUSED = {
    "output_shape a stride past": (transposed([2, 3], strides=[3, 2], output_shape=[11, 9]),
                                   "Node y: its output_shape [11, 9] reaches 3 past the full transposed output along "
                                   "height, where a stride of 3 reaches at most 2"),
    "output_padding of the stride": (transposed([2, 3], strides=[3, 2], output_padding=[3, 0], pads=[0, 0, 3, 0]),
                                     "Node y: its output_padding [3, 0] is not less than its stride [3, 2]"),
}


@pytest.mark.parametrize("onnx_model, line", REFUSED.values(), ids=REFUSED)
def test_a_transposed_convolution_onnxruntime_refuses_is_refused(onnx_model, line, tmp_path, capsys):
    path, out = tmp_path / "model.onnx", tmp_path / "model.kfm"
    onnx.save(onnx_model, str(path))
    assert convert.run_command([str(path), str(out)]) == 1 and not out.exists()
    assert capsys.readouterr().err == "Cannot convert: %s\n" % line
    options = onnxruntime.SessionOptions()
    options.log_severity_level = 4
    session = onnxruntime.InferenceSession(str(path), options)
    with pytest.raises(onnxruntime.capi.onnxruntime_pybind11_state.InvalidArgument):
        session.run(None, {"x": np.zeros([1, 2, 3, 4], np.float32)})
