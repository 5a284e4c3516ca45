"""QDQ models with model outputs inside their quantized chains, and a quantized Pad, compute
onnxruntime's numbers once converted: an intermediate output that onnxruntime's quantizer gives to
a DequantizeLinear the next Conv reads too, a Conv's or Add's float result that is a model output
and is also quantized (written by hand), and a Pad whose fill value the quantizer dequantizes from
an integer constant. torch's eager-mode quantized networks, exported by its older exporter with a
Cast to uint8 between each QuantizeLinear and DequantizeLinear, keep every layer within one
quantization step of onnxruntime's; a Cast that changes the type at run time is refused by name."""
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

import convert
from kfm_eval import dequantize, evaluate, evaluated_layers, to_grid
from onnx_reference import reference_session
from test_onnx_layout_numbers import as_written, converted
from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, model as float_model, run_command

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "qdq"
EAGER = Path(__file__).resolve().parents[1] / "models" / "onnx" / "eager_quant"


def output_step(model, name):
    """The (largest) scale of the DequantizeLinear that gives output `name`; 0 for a float output."""
    producer = next(node for node in model.graph.node if name in node.output)
    if producer.op_type != "DequantizeLinear":
        return 0.0
    scale = next((t for t in model.graph.initializer if t.name == producer.input[1]), None)
    if scale is None:  # a Constant node's value, as torch writes it
        scale = next(node for node in model.graph.node if producer.input[1] in node.output).attribute[0].t
    return float(np.max(numpy_helper.to_array(scale)))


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
    reference = reference_session(str(path)).run(None, {"input": x})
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


# O, I, H, W -> H, W, I, O; a depthwise filter's -> 1, H, W, O or H, W, O, 1
FILTER_LAYOUTS = ([2, 3, 1, 0], [1, 2, 3, 0], [2, 3, 0, 1])


def layer_view(graph, name, shape, array):
    """onnxruntime's `array` for the layer `name` of `shape`: a filter dequantized at run time is held in a
    filter layout."""
    if array.ndim == 4 and list(shape) != list(array.shape) and graph.nodes[name]["format"] != "nhwc":
        for axes in FILTER_LAYOUTS:
            if list(array.transpose(axes).shape) == list(shape):
                return array.transpose(axes)
    return as_written(graph, name, array)


def every_tensor(path, feeds):
    """onnxruntime's value of every tensor the model's nodes write, by name."""
    model = onnx.shape_inference.infer_shapes(onnx.load(str(path)))
    given = {output.name for output in model.graph.output}
    # a quantizer leaves the float model's value_info behind for tensors no node writes any more, and
    # shape inference gives none to the outputs of operators outside the standard domain
    known = {info.name: info for info in model.graph.value_info}
    written = [name for node in model.graph.node for name in node.output if name and name not in given]
    model.graph.output.extend(known.get(name, helper.make_empty_tensor_value_info(name)) for name in written)
    session = reference_session(model.SerializeToString())
    return dict(zip([output.name for output in session.get_outputs()], session.run(None, feeds)))


def layer_by_layer(path, x):
    """Each layer of the converted model that holds a tensor of the model, computed from onnxruntime's
    values of its inputs: (layer, its value, onnxruntime's value), in the file's order."""
    reference = every_tensor(path, {"input": x})
    kfm_bytes, graph, inputs, _ = converted(path)
    compared = []

    def given(layer, value):
        if layer.op in ("input", "constant") or layer.name not in reference:
            return value
        expected = reference[layer.name]
        if np.issubdtype(expected.dtype, np.integer):  # a quantized tensor's real values
            expected = dequantize(layer, expected)
        expected = layer_view(graph, layer.name, value.shape, expected.astype(np.float64))
        if layer.quantized:  # a float result the model quantizes next, as the quantized layer holds it
            expected = to_grid(layer, expected)
        compared.append((layer, value, expected))
        return expected if expected.shape == value.shape else value

    evaluated_layers(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)}, given)
    return compared


@pytest.mark.parametrize("name", ["tiny_opset13", "tiny_opset17"])
def test_eager_quantized_torch_export_keeps_every_layer_within_a_step(name, capsys):
    path = EAGER / f"{name}.onnx"
    x = np.random.default_rng(61).standard_normal([1, 3, 12, 12]).astype(np.float32)
    compared = layer_by_layer(path, x)
    assert "WARNING" not in capsys.readouterr().out
    for layer, value, expected in compared:
        assert value.shape == expected.shape, layer.name
        # a float layer computes from the same values as onnxruntime
        step = np.max(layer.scale) if layer.quantized else 1e-5 * max(1.0, np.abs(expected).max())
        assert np.abs(value - expected).max() <= step * (1 + 1e-6), layer.name
    assert {"quant", "conv2d", "add"} <= {layer.op for layer, _, _ in compared if layer.quantized}
    # and the model's output, computed from the input alone
    reference = reference_session(str(path)).run(None, {"input": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(path)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    assert np.abs(actual - reference).max() <= output_step(onnx.load(str(path)), outputs[0])


def relu_cast_relu(to, *more):
    """x [1, 3, 4, 4] -> Relu r -> Cast c (to `to`) -> `more` nodes -> y."""
    nodes = [helper.make_node("Relu", ["x"], ["r"]), helper.make_node("Cast", ["r"], ["c"], to=to), *more]
    return float_model(nodes, [1, 3, 4, 4])


@pytest.mark.parametrize("onnx_model", [
    relu_cast_relu(TensorProto.FLOAT, helper.make_node("Relu", ["c"], ["y"])),
    relu_cast_relu(TensorProto.FLOAT, helper.make_node("Add", ["c", "r"], ["y"])),
], ids=["read only by the Cast", "read by the Cast and an Add"])
def test_a_cast_to_the_type_it_has_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys):
    assert_converts_to_onnxruntimes_numbers(onnx_model, tmp_path, capsys)


def test_a_cast_that_changes_the_type_at_run_time_is_refused_naming_it(tmp_path, capsys):
    onnx_model = relu_cast_relu(TensorProto.INT32, helper.make_node("Relu", ["c"], ["y"]))
    status, printed, _, out = run_command(onnx_model, tmp_path, capsys)
    assert status == 1 and not out.exists()
    assert printed.err == ("Cannot convert: Cast node c converts float32 to int32 at run time, which no "
                           "layer of a KFM file does\n")
