"""QDQ models with model outputs inside their quantized chains, and a quantized Pad, compute
onnxruntime's numbers once converted: an intermediate output that onnxruntime's quantizer gives to
a DequantizeLinear the next Conv reads too, a Conv's or Add's float result that is a model output
and is also quantized (written by hand), and a Pad whose fill value the quantizer dequantizes from
an integer constant."""
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import numpy_helper

from kfm_eval import evaluate
from test_onnx_layout_numbers import as_written, converted

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "qdq"


def output_step(model, name):
    """The scale of the DequantizeLinear that gives output `name`; 0 for a float output."""
    producer = next(node for node in model.graph.node if name in node.output)
    if producer.op_type != "DequantizeLinear":
        return 0.0
    scale = next(t for t in model.graph.initializer if t.name == producer.input[1])
    return float(numpy_helper.to_array(scale))


@pytest.mark.parametrize("name", [
    pytest.param("conv_output_qdq", id="quantizer: Conv output also read by the next Conv"),
    pytest.param("add_output_qdq", id="quantizer: Add output also read by the next Conv"),
    pytest.param("conv_float_output", id="float Conv output also quantized"),
    pytest.param("add_float_output", id="float Add output also quantized"),
    pytest.param("pad_value_qdq", id="quantizer: Pad filling with a dequantized constant"),
])
def test_every_output_holds_onnxruntimes_values(name, capsys):
    path = MODELS / f"{name}.onnx"
    model = onnx.load(str(path))
    x = np.random.default_rng(7).standard_normal([1, 3, 6, 6]).astype(np.float32)
    reference = onnxruntime.InferenceSession(str(path)).run(None, {"input": x})
    kfm_bytes, graph, inputs, outputs = converted(path)
    assert "WARNING" not in capsys.readouterr().out
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})
    assert outputs == [output.name for output in model.graph.output]
    for output, expected in zip(outputs, reference):
        step = output_step(model, output)
        value = as_written(graph, output, expected)
        assert actual[output].shape == value.shape, output
        if step:  # a quantized output: within one step of its scale
            assert np.abs(actual[output] - value).max() <= step, output
        else:
            np.testing.assert_allclose(actual[output], value, rtol=1e-4, atol=1e-5 * np.abs(value).max(),
                                       err_msg=output)
