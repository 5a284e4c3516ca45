"""Models onnxruntime refuses to run are refused in one line naming the node, the input or the
initializer, and write no file: a QuantizeLinear whose output_dtype is not its zero point's type,
or whose integers are none a QuantizeLinear gives; several scales
along an axis their input does not have; a scale of float64; a Pad filling with other than one
value; an initializer listed as a model input that declares another element type or shape. A
QuantizeLinear to a type the file cannot hold, which onnxruntime runs, is refused naming the node
and the type."""
import numpy as np
import onnx
import onnxruntime
import pytest
from onnx import TensorProto, helper
from onnxruntime.capi import onnxruntime_pybind11_state as runtime_errors

from test_onnx_operator_numbers import PADS, model, random_feeds, run_command

SHAPE = [1, 3, 4, 4]
# how onnxruntime refuses to load or run a model
REFUSALS = (runtime_errors.Fail, runtime_errors.InvalidArgument, runtime_errors.InvalidGraph,
            runtime_errors.NotImplemented)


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


def initializer_declared_as(elem_type, dims):
    """An IR 4 model listing its initializer v [1, 3, 4, 4] of float32 as a model input of `elem_type`
    and `dims`."""
    onnx_model = model([helper.make_node("Add", ["x", "v"], ["y"])], SHAPE,
                       [("v", np.full(SHAPE, 0.5, np.float32))])
    onnx_model.graph.input.append(helper.make_tensor_value_info("v", elem_type, dims))
    onnx_model.ir_version = 4
    return onnx_model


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
    pytest.param(initializer_declared_as(TensorProto.FLOAT, [1, 3, 4, 5]),
                 "Input v is declared float32 of shape [1, 3, 4, 5], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another shape than its input's"),
    pytest.param(initializer_declared_as(TensorProto.DOUBLE, SHAPE),
                 "Input v is declared float64 of shape [1, 3, 4, 4], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another type than its input's"),
    pytest.param(initializer_declared_as(TensorProto.FLOAT, [3, 4, 4]),
                 "Input v is declared float32 of shape [3, 4, 4], but its initializer holds float32 of shape "
                 "[1, 3, 4, 4]", id="initializer of another rank than its input's"),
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
