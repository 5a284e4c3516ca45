"""A QuantizeLinear gives the integers its output_dtype names (opset 21); without one, those of its zero
point's type; without either, uint8. x -> QuantizeLinear -> DequantizeLinear gives onnxruntime's
numbers within one step of the scale: negative values stay negative in int8 and int16, and values
past uint8's range are held in int16 and uint16. (A Pad's fill value folded from constants through
them: test_onnx_operator_numbers.py; the types refused: test_onnx_models_onnxruntime_refuses.py.)"""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import model

SCALE = 0.01  # x in [-4, 4] spans -400 to 400 steps


def round_trip(output_dtype, zero_point=None):
    zero = [] if zero_point is None else ["z"]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", *zero], ["q"], output_dtype=output_dtype),
             helper.make_node("DequantizeLinear", ["q", "s", *zero], ["y"])]
    constants = [("s", np.float32(SCALE))] + ([("z", zero_point)] if zero else [])
    return model(nodes, [1, 3, 4, 4], constants, opset=21)


@pytest.mark.parametrize("output_dtype, zero_point", [
    pytest.param(TensorProto.INT8, None, id="int8"),
    pytest.param(TensorProto.INT16, None, id="int16"),
    pytest.param(TensorProto.UINT16, None, id="uint16"),
    pytest.param(TensorProto.INT8, np.int8(-30), id="int8 with its zero point"),
    pytest.param(TensorProto.INT16, np.int16(-300), id="int16 with its zero point"),
    pytest.param(TensorProto.UINT8, np.uint8(200), id="uint8 with its zero point"),
])
def test_integers_of_the_output_dtype_give_onnxruntimes_numbers(output_dtype, zero_point, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(round_trip(output_dtype, zero_point), str(path))
    x = np.random.default_rng(11).uniform(-4, 4, [1, 3, 4, 4]).astype(np.float32)
    # onnxruntime's full optimization turns int8 pairs to uint8 and then refuses the int8 output_dtype
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_BASIC
    expected = reference_session(str(path), options).run(None, {"x": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    assert np.abs(actual - as_written(graph, outputs[0], expected)).max() <= SCALE * (1 + 1e-3)
