"""Scales and zero points at the ends of what onnxruntime runs and refuses.

A QLinear operator or a DequantizeLinear reading with a scale of 0 (every integer reads as 0) or a
negative one gives onnxruntime's numbers, from quantized integers, a model input or a constant, one
scale for all or one per channel (a QLinearConv's weights, a QLinearMatMul's B); so does a
DequantizeLinear of constant weights with scales below
float32's normal numbers, read by a Conv or by a quantized one (QDQ); the file never holds a scale
of 0, below 0 or below float32's normal numbers. Scale ratios past float32 are refused in one line naming the
model's node, the input and both pairs; so are output scales of 0 or below, or not finite. Parameters onnxruntime refuses (a scale or zero
point holding no value, a zero point of another type than the integers it reads) are refused in one
line naming the node and the input."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto

from zorvane import kfmx

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_dequantize_parameters import chain
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import run_command
from test_onnx_qlinear_input_parameters import constant_read_twice, integer_input_read_twice, quantized_then_read
from test_onnx_qoperator_moves import ONE_STEP, output_off_by
from test_onnx_quantized_model_inputs import integer_model, node, pair as named_pair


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
    reference = reference_session(str(path)).run(None, {"x": x})[0]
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
                 "Node q: the scale q_scale of its output holds 0, a negative value, one that is not finite or one "
                 "below float32's normal numbers, which a file does not hold", id="quantized with 1e-45"),
    pytest.param(quantized_then_read("QLinearAdd B", (1e38, 100), quantized=(0.02, 128)),
                 "Node r: QLinearAdd reads its input q with scale 1e+38 and zero point 100 integers quantized "
                 "with scale 0.02 and zero point 128; " + PAST_FLOAT32, id="0.02 read with 1e38"),
    pytest.param(integer_model([node("QuantizeLinear", ["c", "q_scale", "zero"], "q"),
                                node("DequantizeLinear", ["q", "read_scale", "zero"], "d"), node("Add", ["x", "d"], "y")],
                               {"x": TensorProto.FLOAT}, [("c", np.full([1, 2, 4, 4], 0.5, np.float32)),
                                                          ("q_scale", np.float32(0)), ("read_scale", np.float32(0.1)),
                                                          ("zero", np.uint8(128))]),
                 "Node d: DequantizeLinear reads with scale 0.1 and zero point 128 integers quantized with scale 0.0 "
                 "and zero point 128; that scale leaves nothing to compute its values from",
                 id="a known value quantized with scale 0"),
    pytest.param(chain([], (1e-30, 128), (1e30, 100)),
                 "Node y: DequantizeLinear reads with scale 1e+30 and zero point 100 integers quantized "
                 "with scale 1e-30 and zero point 128; " + PAST_FLOAT32, id="DequantizeLinear, 1e-30 read with 1e30"),
]


@pytest.mark.parametrize("onnx_model, reason", REFUSED_READINGS)
def test_readings_the_file_cannot_compute_are_refused_by_the_models_node(onnx_model, reason, tmp_path, capsys):
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: " + reason]


@pytest.mark.parametrize("line", [REFUSED_READINGS[0].values[1], REFUSED_READINGS[3].values[1]],
                         ids=["ratio past float32", "scale 0"])
def test_the_docs_quote_the_refusal(line):
    page = " ".join((Path(__file__).resolve().parents[2] / "docs" / "onnx.md").read_text().split())
    assert '"%s"' % line in page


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


OUTPUT_SCALE = ("the scale y_scale of its output holds 0, a negative value, one that is not finite or one below "
                "float32's normal numbers, which a file does not hold")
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


# ---------------------------------------------------------------- every path to a written scale

# Each: the nodes from the uint8 model input x to "moved", and their constants.
RAW_PATHS = {
    "read directly": ([node("Identity", ["x"], "x_")], []),
    "Reshape": ([node("Reshape", ["x", "shape"], "x_")], [("shape", np.int64([1, 2, 2, 8]))]),
    "Slice": ([node("Slice", ["x", "starts", "ends", "axes"], "x_")],
              [("starts", np.int64([1])), ("ends", np.int64([3])), ("axes", np.int64([2]))]),
    "two Identities": ([node("Identity", ["x"], "once"), node("Identity", ["once"], "x_")], []),
    "Pad": ([node("Pad", ["x", "pads"], "x_")], [("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1]))]),
}


def raw_input_dequantized(path, scale):
    """The uint8 model input x -> the path's moves -> DequantizeLinear by (scale, 100) -> y."""
    moves, constants = RAW_PATHS[path]
    if path == "read directly":
        moves, reader_input = [], "x"
    else:
        reader_input = "x_"
    reader = node("DequantizeLinear", [reader_input, "read_scale", "read_zero"], "y")
    return integer_model(moves + [reader], {"x": TensorProto.UINT8}, constants + named_pair("read", scale, 100, np.uint8))


@pytest.mark.parametrize("scale", [0.0, -0.08], ids=["scale 0", "negative scale"])
@pytest.mark.parametrize("path", RAW_PATHS)
def test_a_model_input_dequantized_with_a_scale_of_0_or_below_through_moves(path, scale, tmp_path):
    saved_path = saved(raw_input_dequantized(path, scale), tmp_path)
    assert float_output_off(saved_path, feed(onnx.load(str(saved_path)))) <= 1e-5
    assert min(written_scales(saved_path)) > 0


UNHELD = "holds a value that is not finite or lies below float32's normal numbers, which a file does not hold"


@pytest.mark.parametrize("scale", [np.nan, np.inf, 1e-42], ids=["NaN", "inf", "1e-42"])
@pytest.mark.parametrize("path", ["read directly", "Reshape"])
def test_a_model_input_dequantized_with_a_scale_no_file_holds_is_refused_naming_the_reader(path, scale, tmp_path,
                                                                                          capsys):
    status, printed, _, out = run_command(raw_input_dequantized(path, scale), tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: Node y: the scale read_scale " + UNHELD]


def qlinear_conv(x_scale, w_scale, raw_input=False, w_zero=0):
    """x [1, 2, 4, 4] quantized by (0.05, 128), or the uint8 model input x itself -> QLinearConv
    reading it with (x_scale, 128) and its int8 weights with (w_scale, w_zero), one value or one per
    output channel, with an int32 bias -> DequantizeLinear by the output's pair -> y."""
    rng = np.random.default_rng(31)
    conv_input = "x" if raw_input else "xq"
    nodes = [node("QuantizeLinear", ["x", "q_scale", "q_zero"], "xq"),
             node("QLinearConv", [conv_input, "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale", "y_zero", "b"],
                  "c"),
             node("DequantizeLinear", ["c", "y_scale", "y_zero"], "y")]
    constants = [("w", rng.integers(-100, 100, [3, 2, 3, 3]).astype(np.int8)),
                 ("b", rng.integers(-3000, 3000, [3]).astype(np.int32))] + named_pair("q", 0.05, 128, np.uint8) + \
        named_pair("x", x_scale, 128, np.uint8) + named_pair("w", w_scale, w_zero, np.int8) + \
        named_pair("y", 0.05, 128, np.uint8)
    return integer_model(nodes[1:] if raw_input else nodes, {"x": TensorProto.UINT8 if raw_input else TensorProto.FLOAT},
                         constants)


CONV_SCALES = [pytest.param(0.0, 0.01, False, 0, id="x_scale 0"), pytest.param(0.05, 0.0, False, 0, id="w_scale 0"),
               pytest.param(-0.05, 0.01, False, 0, id="negative x_scale"),
               pytest.param(0.05, -0.01, False, 0, id="negative w_scale"),
               pytest.param(-0.05, 0.01, True, 0, id="negative x_scale, raw model input"),
               pytest.param(0.05, [0.01, 0.0, 0.02], False, 0, id="w_scale 0 in one channel"),
               pytest.param(0.05, [0.01, -0.01, 0.02], False, 0, id="w_scale negative in one channel"),
               pytest.param(0.05, [0.0, -0.01, 0.02], False, np.zeros(3),
                            id="w_scale 0 and negative, zero per channel"),
               pytest.param(-0.05, [0.01, -0.01, 0.0], True, 0,
                            id="w_scale per channel, negative x_scale, raw model input")]


@pytest.mark.parametrize("x_scale, w_scale, raw_input, w_zero", CONV_SCALES)
def test_a_qlinear_conv_with_a_bias_read_with_a_scale_of_0_or_below(x_scale, w_scale, raw_input, w_zero, tmp_path):
    path = saved(qlinear_conv(x_scale, w_scale, raw_input, w_zero), tmp_path)
    x = feed(onnx.load(str(path)))
    reference = reference_session(str(path)).run(None, {"x": x})[0]
    assert np.abs(reference).max() > 0 or np.all(np.multiply(x_scale, w_scale) == 0)
    assert float_output_off(path, x) <= 0.05 * ONE_STEP
    assert min(written_scales(path)) > 0


def test_a_bias_read_with_a_product_of_scales_below_float32s_normal_numbers_is_refused(tmp_path, capsys):
    status, printed, _, out = run_command(qlinear_conv(1e-20, 1e-20), tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: Node c: the bias b is read with scale [1.e-40], the product "
                                        "of two, which is not finite or lies below float32's normal numbers"]


def float_model(nodes, shape, constants):
    """A model of the float input x of `shape` and the output y."""
    graph = onnx.helper.make_graph(nodes, "g", [onnx.helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                                   [onnx.helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                                   [onnx.numpy_helper.from_array(np.asarray(v), name) for name, v in constants])
    return onnx.helper.make_model(graph, opset_imports=[onnx.helper.make_opsetid("", 13)])


@pytest.mark.parametrize("b_scale", [[0.01, 0.0, 0.02, 0.01, 0.03], [0.01, -0.02, 0.02, 0.0, 0.03]],
                         ids=["0 in one column", "0 and negative"])
def test_a_qlinear_matmul_b_read_with_0_or_a_negative_scale_in_some_columns(b_scale, tmp_path):
    """x [3, 4] quantized -> QLinearMatMul by a uint8 B [4, 5] of one scale and zero point per column."""
    b = np.random.default_rng(41).integers(0, 256, [4, 5]).astype(np.uint8)
    nodes = [node("QuantizeLinear", ["x", "x_scale", "x_zero"], "q"),
             node("QLinearMatMul", ["q", "x_scale", "x_zero", "b", "b_scale", "b_zero", "y_scale", "y_zero"], "r"),
             node("DequantizeLinear", ["r", "y_scale", "y_zero"], "y")]
    constants = [("b", b), ("b_scale", np.float32(b_scale)), ("b_zero", np.full(5, 100, np.uint8))] + \
        named_pair("x", 0.05, 128, np.uint8) + named_pair("y", 0.1, 120, np.uint8)
    path = saved(float_model(nodes, [3, 4], constants), tmp_path)
    assert float_output_off(path, feed(onnx.load(str(path)))) <= 0.1 * ONE_STEP
    assert min(written_scales(path)) > 0


# ---------------------------------------------------------------- constant weights read with scales no file holds

def conv_of_dequantized_weights(w_scale, quantized=False):
    """x [1, 2, 5, 5] -> Conv by int8 weights [3, 2, 3, 3] dequantized by `w_scale` along axis 0 -> y;
    `quantized`: the QDQ form onnxruntime's quantizer writes, x quantized and dequantized by (0.05,
    128), a bias of int32 dequantized by 0.05 times `w_scale`, the Conv's output quantized and
    dequantized by (0.05, 128)."""
    rng = np.random.default_rng(37)
    weights = rng.integers(-128, 128, [3, 2, 3, 3]).astype(np.int8)
    weights[1, 0, 0, :2] = [-128, 127]
    w_scale = np.float32(w_scale)
    axis = {"axis": 0} if w_scale.ndim else {}
    constants = [("w", weights), ("w_scale", w_scale)]
    if not quantized:
        nodes = [node("DequantizeLinear", ["w", "w_scale"], "wf", **axis), node("Conv", ["x", "wf"], "y")]
        return float_model(nodes, [1, 2, 5, 5], constants)
    nodes = [node("QuantizeLinear", ["x", "q_scale", "q_zero"], "xq"),
             node("DequantizeLinear", ["xq", "q_scale", "q_zero"], "xf"),
             node("DequantizeLinear", ["w", "w_scale"], "wf", **axis),
             node("DequantizeLinear", ["b", "b_scale"], "bf", **axis),
             node("Conv", ["xf", "wf", "bf"], "c"),
             node("QuantizeLinear", ["c", "q_scale", "q_zero"], "cq"),
             node("DequantizeLinear", ["cq", "q_scale", "q_zero"], "y")]
    constants += [("b", rng.integers(-3000, 3000, [3]).astype(np.int32)),
                  ("b_scale", np.float32(0.05) * w_scale)] + named_pair("q", 0.05, 128, np.uint8)
    return float_model(nodes, [1, 2, 5, 5], constants)


WEIGHT_SCALES = [pytest.param([0.01, 1e-40, 0.02], id="one channel 1e-40"),
                 pytest.param([0.01, -1e-39, 0.02], id="one channel -1e-39"),
                 pytest.param(1e-42, id="1e-42 for all"),
                 pytest.param([0.01, 0.0, 0.02], id="one channel 0"),
                 pytest.param([0.01, -0.02, 0.02], id="one channel negative")]


@pytest.mark.parametrize("quantized", [False, True], ids=["Conv", "QDQ Conv"])
@pytest.mark.parametrize("w_scale", WEIGHT_SCALES)
def test_constant_weights_dequantized_with_scales_no_file_holds_give_onnxruntimes_numbers(w_scale, quantized,
                                                                                        tmp_path):
    path = saved(conv_of_dequantized_weights(w_scale, quantized), tmp_path)
    # one step of the output's scale where it is quantized, float error otherwise
    assert float_output_off(path, feed(onnx.load(str(path)))) <= (0.05 * ONE_STEP if quantized else 1e-5)
    assert min(written_scales(path)) >= np.finfo(np.float32).tiny


@pytest.mark.parametrize("scale", [np.nan, np.inf], ids=["NaN", "inf"])
def test_constant_weights_dequantized_with_a_scale_that_is_not_finite_are_refused(scale, tmp_path, capsys):
    status, printed, _, out = run_command(conv_of_dequantized_weights([0.01, scale, 0.02]), tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: Node wf: the scale w_scale holds a value that is not finite"]
