"""torch's ConvTranspose2d exports (tests/models/generators/onnx_deconv_models.py) convert to onnxruntime's
numbers: output_padding above, equal to or below the end padding, with and without a bias. Above it, the
output reaches past the full transposed convolution, and those rows and columns hold the bias alone."""
from pathlib import Path

import numpy as np
import onnxruntime
import pytest

import convert
from kfm_eval import evaluate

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
    expected = onnxruntime.InferenceSession(str(path)).run(None, {"input": x})[0].transpose(0, 2, 3, 1)
    actual = evaluate(out.read_bytes(), {"input": x.transpose(0, 2, 3, 1)})["output"]
    assert actual.shape == expected.shape
    np.testing.assert_allclose(actual, expected, rtol=1e-5, atol=1e-5)
    # what the rows and columns past the end hold: the bias alone, or 0
    rows, columns = past
    for edge in [expected[:, expected.shape[1] - rows:], expected[:, :, expected.shape[2] - columns:]]:
        assert np.all(edge == edge[:1, :1, :1])
