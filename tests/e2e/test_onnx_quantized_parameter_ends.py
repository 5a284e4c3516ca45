"""Scales and zero points at the ends of what onnxruntime runs and refuses.

A QLinear operator or a DequantizeLinear reading with a scale of 0 (every integer reads as 0) or a
negative one gives onnxruntime's numbers, from quantized integers, a model input or a constant; the
file never holds a scale of 0 or below. Scale ratios past float32 are refused in one line naming the
model's node, the input and both pairs; so are output scales of 0 or below, or not finite. Parameters onnxruntime refuses (a scale or zero
point holding no value, a zero point of another type than the integers it reads) are refused in one
line naming the node and the input."""
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto

from zorvane import kfmx

from kfm_eval import evaluate
from test_onnx_dequantize_parameters import chain
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import run_command
from test_onnx_qlinear_input_parameters import constant_read_twice, integer_input_read_twice, quantized_then_read
from test_onnx_qoperator_moves import ONE_STEP, output_off_by


def saved(onnx_model, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(onnx_model, str(path))
    return path


def feed(onnx_model, seed=23, low=-2.0, high=5.0):
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    rng = np.random.default_rng(seed)
    if onnx_model.graph.input[0].type.tensor_type.elem_type == TensorProto.UINT8:
        return rng.integers(0, 256, shape).astype(np.uint8)
    return rng.uniform(low, high, shape).astype(np.float32)


def written_scales(path):
    """Every scale the file's layers hold."""
    model = kfmx.Model.GetRootAsModel(bytearray(converted(path)[0]), 0)
    layers = (model.Layers(i) for i in range(model.LayersLength()))
    return [scale for layer in layers if layer.ScaleLength() for scale in layer.ScaleAsNumpy().tolist()]


def float_output_off(path, x):
    """Largest difference between the file's float output and onnxruntime's."""
    reference = onnxruntime.InferenceSession(str(path)).run(None, {"x": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    return np.abs(actual - as_written(graph, outputs[0], reference)).max()


READERS = [pytest.param(op, None, id=op) for op in ("QLinearLeakyRelu", "QLinearSigmoid", "QLinearAdd A",
                                                     "QLinearAdd B", "QLinearMul B", "QLinearConv", "QLinearConcat",
                                                     "QLinearAveragePool", "QLinearMatMul A")] + [
    # A of leading 1s is multiplied through a reshape of the integers it reads
    pytest.param("QLinearMatMul A", [1, 4, 5], id="QLinearMatMul A of [1, 4, 5]")]


@pytest.mark.parametrize("read_with", [(0.0, 100), (-0.05, 100)], ids=["scale 0", "negative scale"])
@pytest.mark.parametrize("operator, shape", READERS)
def test_a_reader_scale_of_0_or_below_gives_onnxruntimes_numbers(operator, shape, read_with, tmp_path):
    path = saved(quantized_then_read(operator, read_with, shape=shape), tmp_path)
    assert output_off_by(path, feed(onnx.load(str(path))), feed="x")[0] <= ONE_STEP
    assert min(written_scales(path)) > 0


@pytest.mark.parametrize("read_with", [(0.0, 100), (-0.05, 100)], ids=["scale 0", "negative scale"])
def test_a_model_input_read_with_a_scale_of_0_or_below(read_with, tmp_path):
    onnx_model = integer_input_read_twice(read_with)
    path = saved(onnx_model, tmp_path)
    assert output_off_by(path, feed(onnx_model), feed="x")[0] <= ONE_STEP
    assert min(written_scales(path)) > 0


def integer_input_dequantized(scale, zero):
    """The uint8 model input x -> DequantizeLinear by (scale, zero) -> y."""
    onnx_model = chain([], (0.05, 128), (scale, zero))
    del onnx_model.graph.node[0]
    onnx_model.graph.node[0].input[0] = "x"
    onnx_model.graph.input[0].type.tensor_type.elem_type = TensorProto.UINT8
    return onnx_model


@pytest.mark.parametrize("second", [(0.0, 100), (-0.05, 100)], ids=["scale 0", "negative scale"])
def test_a_constant_read_with_a_scale_of_0_or_below(second, tmp_path):
    onnx_model = constant_read_twice("QLinearAdd", (0.05, 128), second)
    path = saved(onnx_model, tmp_path)
    assert output_off_by(path, feed(onnx_model), feed="x")[0] <= ONE_STEP
    assert min(written_scales(path)) > 0


DEQUANTIZED = [
    pytest.param(chain([], (0.05, 128), (0.0, 100)), id="quantized integers, scale 0"),
    pytest.param(chain([], (0.05, 128), (-0.08, 100)), id="quantized integers, negative scale"),
    pytest.param(integer_input_dequantized(0.0, 100), id="model input, scale 0"),
    pytest.param(integer_input_dequantized(-0.08, 100), id="model input, negative scale"),
]


@pytest.mark.parametrize("onnx_model", DEQUANTIZED)
def test_a_dequantize_by_0_or_a_negative_scale_gives_onnxruntimes_numbers(onnx_model, tmp_path):
    path = saved(onnx_model, tmp_path)
    assert float_output_off(path, feed(onnx_model, low=-4, high=4)) <= 1e-5
    assert min(written_scales(path)) > 0


PAST_FLOAT32 = "the ratio of those scales or the shift of those zero points lies past float32"
REFUSED_READINGS = [
    pytest.param(quantized_then_read("QLinearLeakyRelu", (1e30, 128), quantized=(1e-30, 128)),
                 "Node r: QLinearLeakyRelu reads its input q with scale 1e+30 and zero point 128 integers quantized "
                 "with scale 1e-30 and zero point 128; " + PAST_FLOAT32, id="1e-30 read with 1e30"),
    pytest.param(quantized_then_read("QLinearSigmoid", (0.02, 100), quantized=(1e-45, 128)),
                 "Node r: QLinearSigmoid reads its input q with scale 0.02 and zero point 100 integers quantized "
                 "with scale 1e-45 and zero point 128; " + PAST_FLOAT32, id="1e-45 read with 0.02"),
    pytest.param(quantized_then_read("QLinearAdd B", (1e38, 100), quantized=(0.02, 128)),
                 "Node r: QLinearAdd reads its input q with scale 1e+38 and zero point 100 integers quantized "
                 "with scale 0.02 and zero point 128; " + PAST_FLOAT32, id="0.02 read with 1e38"),
    pytest.param(chain([], (1e-30, 128), (1e30, 100)),
                 "Node y: DequantizeLinear reads with scale 1e+30 and zero point 100 integers quantized "
                 "with scale 1e-30 and zero point 128; " + PAST_FLOAT32, id="DequantizeLinear, 1e-30 read with 1e30"),
]


@pytest.mark.parametrize("onnx_model, reason", REFUSED_READINGS)
def test_readings_the_file_cannot_compute_are_refused_by_the_models_node(onnx_model, reason, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: " + reason]


def test_the_docs_quote_the_refusal_of_a_ratio_past_float32():
    page = " ".join((Path(__file__).resolve().parents[2] / "docs" / "onnx.md").read_text().split())
    assert '"%s"' % REFUSED_READINGS[0].values[1] in page


def with_initializer(onnx_model, name, tensor):
    """The model with initializer `name` replaced by `tensor`."""
    (index,) = [i for i, t in enumerate(onnx_model.graph.initializer) if t.name == name]
    tensor.name = name
    onnx_model.graph.initializer[index].CopyFrom(tensor)
    return onnx_model


def array(values, dtype):
    return onnx.numpy_helper.from_array(np.asarray(values, dtype))


def leaky_reading():
    return quantized_then_read("QLinearLeakyRelu", (0.08, 90))


OUTPUT_SCALE = ("the scale y_scale of its output holds 0, a negative value or one that is not finite, which a file "
                "does not hold")
REFUSED_PARAMETERS = [
    pytest.param(leaky_reading, "read_scale", array([], np.float32), "the scale read_scale holds no value",
                 id="reader scale of shape [0]"),
    pytest.param(leaky_reading, "read_zero", array([], np.uint8), "the zero point read_zero holds no value",
                 id="reader zero point of shape [0]"),
    pytest.param(leaky_reading, "read_scale", TensorProto(data_type=TensorProto.FLOAT),
                 "the scale read_scale holds no value", id="0-D reader scale without data"),
    pytest.param(leaky_reading, "read_zero", TensorProto(data_type=TensorProto.UINT8),
                 "the zero point read_zero holds no value", id="0-D reader zero point without data"),
    pytest.param(leaky_reading, "read_zero", array(70000, np.int32),
                 "QLinearLeakyRelu reads its input q, integers of uint8, with a zero point of int32",
                 id="int32 zero point 70000 reading uint8"),
    pytest.param(leaky_reading, "read_zero", array(-300, np.int32),
                 "QLinearLeakyRelu reads its input q, integers of uint8, with a zero point of int32",
                 id="int32 zero point -300 reading uint8"),
    pytest.param(leaky_reading, "read_zero", array(128.0, np.float32),
                 "QLinearLeakyRelu reads its input q, integers of uint8, with a zero point of float32",
                 id="float32 zero point reading uint8"),
    pytest.param(leaky_reading, "y_zero", array(128.0, np.float32),
                 "the zero point y_zero of its output is float32, not integers", id="float32 output zero point"),
    pytest.param(leaky_reading, "y_scale", array(0.0, np.float32),
                 OUTPUT_SCALE,
                 id="output scale 0"),
    pytest.param(lambda: quantized_then_read("QLinearMatMul A", (0.08, 90), shape=[1, 4, 5]), "y_scale",
                 array(-0.1, np.float32),
                 OUTPUT_SCALE,
                 id="negative output scale"),
    pytest.param(lambda: quantized_then_read("QLinearMatMul A", (0.08, 90), shape=[1, 4, 5]), "y_scale",
                 array(np.inf, np.float32), OUTPUT_SCALE, id="infinite output scale"),
    pytest.param(lambda: chain([], (0.05, 128), (0.08, 90)), "y_zero", array(70000, np.int32),
                 "the zero point y_zero is int32, not the uint8 of the integers q it reads",
                 id="DequantizeLinear, int32 zero point reading uint8"),
    pytest.param(lambda: chain([], (0.05, 128), (0.08, 90)), "y_scale", array([], np.float32),
                 "the scale y_scale holds no value", id="DequantizeLinear, scale of shape [0]"),
    pytest.param(lambda: chain([], (0.05, 128), (0.08, 90)), "q_zero", array(128.0, np.float32),
                 "the zero point q_zero is float32, not integers", id="QuantizeLinear, float32 zero point"),
]


@pytest.mark.parametrize("make, name, tensor, reason", REFUSED_PARAMETERS)
def test_parameters_onnxruntime_refuses_are_refused_naming_the_node_and_input(make, name, tensor, reason, tmp_path,
                                                                              capsys):
    onnx_model = with_initializer(make(), name, tensor)
    node = next(n for n in onnx_model.graph.node if name in n.input)
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: Node %s: %s" % (node.output[0], reason)]
