"""Models onnxruntime refuses to run are refused in one line naming the node, the input or the
initializer, and write no file: a QuantizeLinear whose output_dtype is not its zero point's type,
or whose integers are none a QuantizeLinear gives; several scales
along an axis their input does not have; a scale of float64; a Pad filling with other than one
value, or whose axes name one axis twice; a Gather of run-time data at a known index past its axis;
a QLinearGlobalAveragePool whose scales and count of values leave its ratio outside [2^-32, 256)
(a scale of 0 or a negative one among them); an initializer listed as a model input that declares
another element type or shape; a complex constant, an initializer or a Constant node. A
QuantizeLinear to a type the file cannot hold, which onnxruntime runs, is refused naming the node
and the type."""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper, numpy_helper
from onnxruntime.capi import onnxruntime_pybind11_state as runtime_errors

from test_onnx_operator_numbers import PADS, assert_converts_to_onnxruntimes_numbers, model, random_feeds, run_command

SHAPE = [1, 3, 4, 4]
# how onnxruntime refuses to load or run a model
REFUSALS = (runtime_errors.Fail, runtime_errors.InvalidArgument, runtime_errors.InvalidGraph,
            runtime_errors.NotImplemented, runtime_errors.RuntimeException)


def quantized(zero_point=None, scale=np.float32(0.05), opset=21, **attributes):
    """x -> QuantizeLinear by (s, z) with `attributes` -> q -> DequantizeLinear by (s2) -> y."""
    zero = [] if zero_point is None else ["z"]
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", *zero], ["q"], **attributes),
             helper.make_node("DequantizeLinear", ["q", "s2"], ["y"])]
    constants = [("s", scale), ("s2", np.float32(0.05))] + ([("z", zero_point)] if zero else [])
    return model(nodes, SHAPE, constants, opset=opset)


def dequantized(scale, shape=SHAPE, **attributes):
    """x -> QuantizeLinear by one scale -> q -> DequantizeLinear by `scale` with `attributes` -> y."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s"], ["q"]),
             helper.make_node("DequantizeLinear", ["q", "y_scale"], ["y"], **attributes)]
    return model(nodes, shape, [("s", np.float32(0.05)), ("y_scale", scale)])


def matrix_product(**scales):
    """x [3, 4] quantized -> QLinearMatMul by a uint8 [4, 5] weight, with the scales `scales` (w_scale,
    y_scale) given -> DequantizeLinear -> y."""
    weight = np.random.default_rng(0).integers(0, 255, [4, 5]).astype(np.uint8)
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_scale", "x_zero"], ["q"]),
             helper.make_node("QLinearMatMul", ["q", "x_scale", "x_zero", "w", "w_scale", "w_zero", "y_scale",
                                                "y_zero"], ["r"]),
             helper.make_node("DequantizeLinear", ["r", "r_scale", "y_zero"], ["y"])]
    constants = {"x_scale": np.float32(0.05), "x_zero": np.uint8(128), "w": weight, "w_scale": np.float32(0.01),
                 "w_zero": np.uint8(100), "y_scale": np.float32(0.1), "y_zero": np.uint8(120),
                 "r_scale": np.float32(0.1), **scales}
    return model(nodes, [3, 4], list(constants.items()))


def padded(fill):
    return model([helper.make_node("Pad", ["x", "p", "v"], ["y"])], SHAPE, [PADS, ("v", fill)])


def padded_along(axes):
    """x -> Pad (opset 18) by 1 at each end of the listed `axes` -> y."""
    nodes = [helper.make_node("Pad", ["x", "pads", "", "axes"], ["y"])]
    return model(nodes, SHAPE, [("pads", np.ones(2 * len(axes), np.int64)), ("axes", np.int64(axes))], opset=18)


def gathered(shape, axis, index):
    """x of `shape` -> Gather of the known `index` along `axis` -> y."""
    return model([helper.make_node("Gather", ["x", "i"], ["y"], axis=axis)], shape, [("i", np.int64(index))])


def global_average(x_scale, y_scale=0.05, shape=SHAPE, channels_last=0):
    """x quantized by (0.05, 128) -> QLinearGlobalAveragePool reading it with (x_scale, 128) into
    (y_scale, 128) -> DequantizeLinear -> y."""
    nodes = [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
             helper.make_node("QLinearGlobalAveragePool", ["q", "x_scale", "z", "y_scale", "z"], ["p"],
                              domain="com.microsoft", channels_last=channels_last),
             helper.make_node("DequantizeLinear", ["p", "y_scale", "z"], ["y"])]
    constants = [("s", np.float32(0.05)), ("z", np.uint8(128)), ("x_scale", np.float32(x_scale)),
                 ("y_scale", np.float32(y_scale))]
    return model(nodes, shape, constants, microsoft=True)


def average_line(x_scale, y_scale, count, ratio):
    return ("Node p: the scale x_scale of its input (%s) over the scale y_scale of its output (%s) and the %d "
            "values it averages is %s, outside the 2^-32 up to 256 with which a quantized global average is "
            "computed" % (x_scale, y_scale, count, ratio))


def initializer_declared_as(elem_type, dims):
    """An IR 4 model listing its initializer v [1, 3, 4, 4] of float32 as a model input of `elem_type`
    and `dims`."""
    onnx_model = model([helper.make_node("Add", ["x", "v"], ["y"])], SHAPE,
                       [("v", np.full(SHAPE, 0.5, np.float32))])
    onnx_model.graph.input.append(helper.make_tensor_value_info("v", elem_type, dims))
    onnx_model.ir_version = 4
    return onnx_model


def complex_added(complex_type, as_constant):
    """x + Cast to float of a complex constant c of x's shape, an initializer or a Constant node."""
    value = numpy_helper.from_array((np.arange(48) + 2j).astype(complex_type).reshape(SHAPE), "c")
    nodes = [helper.make_node("Cast", ["c"], ["f"], to=TensorProto.FLOAT), helper.make_node("Add", ["x", "f"], ["y"])]
    if not as_constant:
        onnx_model = model(nodes, SHAPE)
        onnx_model.graph.initializer.append(value)
        return onnx_model
    return model([helper.make_node("Constant", [], ["c"], value=value), *nodes], SHAPE)


GIVES = "Node q: QuantizeLinear gives integers of uint8, int8, uint16 or int16, not "
REFUSED = [
    pytest.param(quantized(np.uint8(3), output_dtype=TensorProto.INT8),
                 "Node q: the zero point z is uint8, not the int8 its output_dtype gives",
                 id="output_dtype INT8, uint8 zero point"),
    pytest.param(quantized(np.int32(300), output_dtype=TensorProto.UINT8),
                 "Node q: the zero point z is int32, not the uint8 its output_dtype gives",
                 id="output_dtype UINT8, int32 zero point 300"),
    pytest.param(quantized(np.int32(300), opset=13), GIVES + "int32", id="int32 zero point 300"),
    pytest.param(quantized(output_dtype=TensorProto.INT32), GIVES + "int32", id="output_dtype INT32"),
    pytest.param(dequantized(np.full([3], 0.05, np.float32), axis=4),
                 "Node y: the scales y_scale lie along axis 4, which its input q of shape [1, 3, 4, 4] does not have",
                 id="DequantizeLinear axis 4 of 4-D integers"),
    pytest.param(dequantized(np.full([3], 0.05, np.float32), axis=-5),
                 "Node y: the scales y_scale lie along axis -5, which its input q of shape [1, 3, 4, 4] does not "
                 "have", id="DequantizeLinear axis -5 of 4-D integers"),
    pytest.param(dequantized(np.full([6], 0.05, np.float32), shape=[6]),
                 "Node y: the scales y_scale lie along axis 1, which its input q of shape [6] does not have",
                 id="DequantizeLinear vector scale without an axis, 1-D integers"),
    pytest.param(matrix_product(y_scale=np.float64(0.1)),
                 "Node r: the scale y_scale is float64, not float32 or float16", id="QLinearMatMul y_scale float64"),
    pytest.param(matrix_product(w_scale=np.full([5], 0.01)),
                 "Node r: the scale w_scale is float64, not float32 or float16",
                 id="QLinearMatMul w_scale float64, one per column"),
    pytest.param(quantized(scale=np.float64(0.05)), "Node q: the scale s is float64, not float32 or float16",
                 id="QuantizeLinear scale float64"),
    pytest.param(dequantized(np.float64(0.05)), "Node y: the scale y_scale is float64, not float32 or float16",
                 id="DequantizeLinear scale float64"),
    pytest.param(padded(np.array([1.0, 2.0, 3.0], np.float32)),
                 "Node y: the fill value v holds 3 values; a Pad fills with one", id="Pad fill of three values"),
    pytest.param(padded(np.array([], np.float32)),
                 "Node y: the fill value v holds 0 values; a Pad fills with one", id="Pad fill of no value"),
    pytest.param(padded_along([2, 2]), "Node y: its axes (tensor axes) name axis 2 twice", id="Pad axes [2, 2]"),
    pytest.param(padded_along([3, -1]), "Node y: its axes (tensor axes) name axis 3 twice", id="Pad axes [3, -1]"),
    pytest.param(gathered([1, 1, 4, 4], 1, 9), "Node y: its index 9 (in i) is outside the 1 entries along axis 1",
                 id="Gather index 9 on an axis of 1"),
    pytest.param(gathered([1, 2, 4, 4], 1, [-5]),
                 "Node y: its index -5 (in i) is outside the 2 entries along axis 1",
                 id="Gather index [-5] on an axis of 2"),
    pytest.param(gathered([1, 3, 4, 4], -1, 4), "Node y: its index 4 (in i) is outside the 4 entries along axis 3",
                 id="Gather index 4 on the last axis of 4"),
    pytest.param(global_average(0.0), average_line(0.0, 0.05, 16, 0.0), id="QLinearGlobalAveragePool x_scale 0"),
    pytest.param(global_average(-0.05), average_line(-0.05, 0.05, 16, -0.0625),
                 id="QLinearGlobalAveragePool negative x_scale"),
    pytest.param(global_average(1e-30), average_line(1e-30, 0.05, 16, 1.25e-30),
                 id="QLinearGlobalAveragePool x_scale 1e-30"),
    # 0.05 * 16 * 256 in float32 gives a ratio of 256 exactly
    pytest.param(global_average(204.8), average_line(204.8, 0.05, 16, 256.0),
                 id="QLinearGlobalAveragePool ratio 256"),
    pytest.param(global_average(0.0, shape=[1, 4, 4, 3], channels_last=1), average_line(0.0, 0.05, 16, 0.0),
                 id="QLinearGlobalAveragePool channels_last, x_scale 0"),
    pytest.param(initializer_declared_as(TensorProto.FLOAT, [1, 3, 4, 5]),
                 "Input v is declared float32 of shape [1, 3, 4, 5], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another shape than its input's"),
    pytest.param(initializer_declared_as(TensorProto.DOUBLE, SHAPE),
                 "Input v is declared float64 of shape [1, 3, 4, 4], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another type than its input's"),
    pytest.param(initializer_declared_as(TensorProto.FLOAT, [3, 4, 4]),
                 "Input v is declared float32 of shape [3, 4, 4], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another rank than its input's"),
    pytest.param(complex_added(np.complex64, as_constant=True),
                 "tensor c, read by Cast node f, has element type COMPLEX64, which a KFM model cannot hold",
                 id="complex64 Constant"),
    pytest.param(complex_added(np.complex128, as_constant=False),
                 "tensor c, read by Cast node f, has element type COMPLEX128, which a KFM model cannot hold", id="complex128 initializer"),
]


@pytest.mark.parametrize("onnx_model, line", REFUSED)
def test_a_model_onnxruntime_refuses_is_refused_in_one_line(onnx_model, line, tmp_path, capsys):
    status, printed, path, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err.splitlines() == ["Cannot convert: " + line]
    with pytest.raises(REFUSALS):
        onnxruntime.InferenceSession(str(path)).run(None, random_feeds(onnx.load(str(path))))


@pytest.mark.parametrize("dims", [["n", 3, 4, 4], [None, 3, 4, 4]], ids=["symbolic", "unset"])
def test_an_initializer_fits_the_open_sizes_its_input_declares(dims, tmp_path, capsys):
    status, printed, _, out = run_command(initializer_declared_as(TensorProto.FLOAT, dims), tmp_path, capsys)
    assert status == 0, printed.err


@pytest.mark.parametrize("output_dtype", [TensorProto.INT4, TensorProto.UINT4, TensorProto.FLOAT8E4M3FN],
                         ids=["INT4", "UINT4", "FLOAT8E4M3FN"])
def test_a_quantize_to_a_type_the_file_cannot_hold_is_refused_naming_the_node(output_dtype, tmp_path, capsys):
    status, printed, path, out = run_command(quantized(output_dtype=output_dtype), tmp_path, capsys)
    assert status == 1 and not out.exists()
    type_name = TensorProto.DataType.Name(output_dtype)
    assert printed.err.splitlines() == [
        "Cannot convert: QuantizeLinear q has element type %s, which a KFM model cannot hold" % type_name]
    onnxruntime.InferenceSession(str(path)).run(None, random_feeds(onnx.load(str(path))))


# The ends of the ratio onnxruntime computes a quantized global average with: 255.9 and 2^-31
@pytest.mark.parametrize("x_scale", [np.float32(0.05 * 16 * 255.9), np.float32(0.05 * 16 * 2.0 ** -31)],
                         ids=["ratio 255.9", "ratio 2^-31"])
def test_a_quantized_global_average_within_its_ratio_converts(x_scale, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(global_average(x_scale), tmp_path, capsys)
