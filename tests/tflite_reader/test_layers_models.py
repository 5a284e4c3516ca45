"""Layer and element-wise handlers on models made by TensorFlow's converter:
every node a handler adds has the interpreter's shape for its tensor, and
every value it folds equals the interpreter's. A fused activation no layer
applies refuses its operator, whichever operator fuses it."""

import numpy as np
import pytest

import convert
from op_models import build, imported_operators, op, t
from tflite_models import compile_model, converted_output, decoded, interpreter_output, model_path, sidecar
from zorvane_kfm.tflite_reader import TFLiteImporter

FAMILIES = ["activations", "arithmetic", "hard_swish_pattern", "prelu_l2_norm", "conv_ops",
            "mobilenet_v2", "mobilenet_v3_small"]
VARIANTS = ["float32", "float16", "int8"]
MODELS = [f"{family}_{variant}" for family in FAMILIES for variant in VARIANTS]
MODELS += ["conv_ops_int8_floatio", "transpose_conv_float32", "transpose_conv_relu_float32",
           "depthwise_one_channel_float32", "depthwise_one_channel_int8"]
ACTIVATIONS = {"linear": lambda v: v, "relu": lambda v: np.maximum(v, 0), "relu6": lambda v: np.clip(v, 0, 6)}


def operator_nodes(name, importer):
    """(node record, interpreter tensor) for each operator output that names its own node."""
    view = sidecar(name)
    by_index = {t["index"]: (tensor_name, t) for tensor_name, t in view["tensors"].items()}
    for op in view["operators"]:
        index = op["outputs"][0]
        tensor_name, tensor = by_index[index]
        node = importer.tensor_map[index]
        if node == tensor_name:
            yield node, importer.nxgraph.nodes[node], tensor


@pytest.mark.parametrize("name", MODELS)
def test_node_shapes_and_types_are_the_interpreters(name, capsys):
    importer = imported_operators(model_path(name))
    checked = 0
    for node, record, tensor in operator_nodes(name, importer):
        # the import graph holds a scalar as a one-entry tensor
        assert record["output_shape"] == (tensor["shape"] or [1]), node
        assert str(record["datatype"]) == tensor["dtype"], node
        quantization = tensor["quantization"]
        if quantization["scales"] and "quant_scale" in record:
            np.testing.assert_allclose(record["quant_scale"], quantization["scales"], rtol=1e-6)
            assert list(record["zero_point"]) == quantization["zero_points"]
        checked += 1
    assert checked > 0


@pytest.mark.parametrize("name", MODELS)
def test_folded_values_are_the_interpreters(name, capsys):
    importer = imported_operators(model_path(name))
    for node, record, tensor in operator_nodes(name, importer):
        if "np_tensor" not in record or "values" not in tensor:
            continue
        value = np.asarray(record["np_tensor"])
        assert str(value.dtype) == tensor["dtype"], node
        np.testing.assert_allclose(value.ravel(), tensor["values"], rtol=1e-6, atol=1e-7, err_msg=node)


@pytest.mark.parametrize("family", ["conv_ops", "mobilenet_v2", "mobilenet_v3_small"])
def test_float16_weights_become_float32_constants(family, capsys):
    """DEQUANTIZE of a float16 weight folds to the widened value, so each
    convolution of the float16 file reads a float32 constant filter."""
    graph, _, _ = TFLiteImporter(model_path(f"{family}_float16")).run()
    convolutions = [n for n, r in graph.nodes(data=True) if r["op"] in ("conv", "transpose_conv")]
    assert convolutions
    for node in convolutions:
        weights = graph.nodes[graph.nodes[node]["filter"]]
        assert weights["op"] == "constant"
        assert weights["np_tensor"].dtype == np.float32
    assert "dequant" not in {r["op"] for _, r in graph.nodes(data=True)}


def transposed_conv(x, weights, bias, stride, head, out_shape):
    """Every input pixel spreads its kernel over the full result; the layer
    keeps out_shape rows and columns from `head` on (zeros past the full result)."""
    n, h, w, _ = x.shape
    kh, kw, _, channels = weights.shape
    full = np.zeros((n, (h - 1) * stride + kh, (w - 1) * stride + kw, channels))
    for i in range(h):
        for j in range(w):
            full[:, i * stride:i * stride + kh, j * stride:j * stride + kw] += np.einsum(
                "nc,hwco->nhwo", x[:, i, j], weights)
    padded = np.zeros((n, head[0] + out_shape[1], head[1] + out_shape[2], channels))
    rows, cols = min(full.shape[1], padded.shape[1]), min(full.shape[2], padded.shape[2])
    padded[:, :rows, :cols] = full[:, :rows, :cols]
    return padded[:, head[0]:, head[1]:] + bias


def test_transposed_convolution_padding_reproduces_the_interpreter(capsys):
    """The padding before each axis is where the interpreter starts cutting the
    full transposed result: the smaller half of an odd total, none for a
    negative total, whatever the kernel."""
    name = "transpose_conv_float32"
    data = np.load(model_path(name).replace(".tflite", ".npz"))
    x = next(v for k, v in data.items() if k.startswith("input:"))
    graph, _, outputs = TFLiteImporter(model_path(name)).run()
    expected = {k[len("output:"):]: v for k, v in data.items() if k.startswith("output:")}
    pads = {}
    for output in outputs:
        record = graph.nodes[output]
        assert record["op"] == "transpose_conv"
        weights = graph.nodes[record["filter"]]["np_tensor"]
        bias = graph.nodes[record["bias"]]["np_tensor"] if "bias" in record else 0.0
        got = transposed_conv(x, weights, bias, record["stride"][1], record["head"][1:3], record["output_shape"])
        np.testing.assert_allclose(got, expected[output], rtol=1e-5, atol=1e-5, err_msg=output)
        pads[weights.shape[0], record["head"][1] + record["tail"][1] >= 0] = (record["head"], record["tail"])
    assert min(min(head + tail) for head, tail in pads.values()) >= 0


def interpreter_run(name):
    """The input fed to the interpreter and its outputs, by model output name."""
    data = np.load(model_path(name).replace(".tflite", ".npz"))
    x = next(v for k, v in data.items() if k.startswith("input:"))
    return x, {k[len("output:"):]: v for k, v in data.items() if k.startswith("output:")}


def model_outputs(name):
    view = sidecar(name)
    names = {t["index"]: tensor_name for tensor_name, t in view["tensors"].items()}
    return [names[index] for index in view["outputs"]]


def real(record):
    """A constant's value as the reals it encodes, scaled along quant_axis."""
    value = np.asarray(record["np_tensor"], np.float64)
    if "quant_scale" not in record:
        return value
    shape = [1] * value.ndim
    if len(record["quant_scale"]) > 1:
        shape[record["quant_axis"]] = -1
    return (value - np.reshape(record["zero_point"], shape)) * np.reshape(record["quant_scale"], shape)


def conv_layer(graph, name, x):
    """The "conv" node `name` on x, from its record and its filter in the layout it
    stores: [kh, kw, cin, cout] for one group, [kh, kw, channels, 1] per channel."""
    record = graph.nodes[name]
    weights = real(graph.nodes[record["filter"]])
    x = np.pad(x, list(zip(record["head"], record["tail"])))
    (_, dh, dw, _), (_, sh, sw, _) = record["dilation"], record["stride"]
    n, rows, cols, channels = record["output_shape"]
    out = np.zeros((n, rows, cols, channels))
    for i in range(weights.shape[0]):
        for j in range(weights.shape[1]):
            patch = x[:, i * dh:i * dh + (rows - 1) * sh + 1:sh, j * dw:j * dw + (cols - 1) * sw + 1:sw]
            if record["groups"] == 1:
                out += patch @ weights[i, j]
            else:
                out += patch[..., np.arange(channels) // (channels // record["groups"])] * weights[i, j, :, 0]
    return ACTIVATIONS[record["activation"]](out + real(graph.nodes[record["bias"]]))


def test_transposed_convolution_applies_its_fused_activation(capsys):
    name = "transpose_conv_relu_float32"
    x, expected = interpreter_run(name)
    graph, _, (output,) = TFLiteImporter(model_path(name)).run()
    node = graph.nodes[output]
    assert node["op"] == "relu"
    record = graph.nodes[node["x"]]
    assert (record["op"], record["activation"]) == ("transpose_conv", "linear")
    weights = graph.nodes[record["filter"]]["np_tensor"]
    got = transposed_conv(x, weights, graph.nodes[record["bias"]]["np_tensor"], record["stride"][1],
                          record["head"][1:3], record["output_shape"])
    assert (got < 0).any()
    np.testing.assert_allclose(np.maximum(got, 0), expected[model_outputs(name)[0]], rtol=1e-5, atol=1e-5)


def test_dilated_convolutions_written_out_reproduce_the_interpreter(capsys):
    """VALID dilated convolutions as space-to-batch, convolution (and ADD),
    batch-to-space, two of them on one space-to-batch."""
    name = "dilated_conv_valid_float32"
    x, expected = interpreter_run(name)
    graph, _, outputs = TFLiteImporter(model_path(name)).run()
    assert "space_to_batch" not in {record["op"] for _, record in graph.nodes(data=True)}
    for output, tensor_name in zip(outputs, model_outputs(name)):
        record = graph.nodes[output]
        if record["op"] == "add":
            conv, other = (record["x"], record["y"]) if graph.nodes[record["x"]]["op"] == "conv" else (
                record["y"], record["x"])
            got = conv_layer(graph, conv, x) + graph.nodes[other]["np_tensor"]
        else:
            got = conv_layer(graph, output, x)
        assert record["output_shape"] == list(expected[tensor_name].shape) == [1, 12, 12, 4]
        np.testing.assert_allclose(got, expected[tensor_name], rtol=1e-4, atol=1e-5, err_msg=tensor_name)


@pytest.mark.parametrize("variant", ["float32", "int8"])
def test_depthwise_convolution_over_one_channel_reproduces_the_interpreter(variant, capsys):
    """Input [1, 49, 40, 1], depth multiplier 8: one group, so the filter takes
    the [kh, kw, cin, cout] layout, its quantized axis with it."""
    name = f"depthwise_one_channel_{variant}"
    x, expected = interpreter_run(name)
    graph, (source,), (output,) = TFLiteImporter(model_path(name)).run()
    record = graph.nodes[output]
    weights = graph.nodes[record["filter"]]
    assert record["groups"] == 1 and weights["output_shape"] == [10, 8, 1, 8]
    expected = expected[model_outputs(name)[0]]
    if variant == "float32":
        np.testing.assert_allclose(conv_layer(graph, output, x), expected, rtol=1e-4, atol=1e-5)
        return
    assert weights["quant_axis"] == 3 and len(weights["quant_scale"]) == 8
    got = conv_layer(graph, output, real({**graph.nodes[source], "np_tensor": x}))
    quantized = np.clip(np.round(got / record["quant_scale"][0]) + record["zero_point"][0], -128, 127)
    assert np.abs(quantized - expected).max() <= 1


def test_dilated_pooling_computes_the_interpreters_numbers(capsys):
    """A batch-to-space after a pooling over the batches puts the pooled batches in space again."""
    x, expected = interpreter_run("space_batch_float32")
    with open(model_path("space_batch_float32"), "rb") as file:
        actual = converted_output(file.read(), x)
    np.testing.assert_allclose(actual, next(iter(expected.values())), rtol=1e-5, atol=1e-5)


def with_conv_activation(name, activation, folder):
    """The committed model with its first CONV_2D fusing `activation`, written to `folder`,
    and that operator's output tensor name."""
    model = decoded(name, str(folder))
    codes = [code.get("builtin_code", code.get("deprecated_builtin_code")) for code in model["operator_codes"]]
    graph = model["subgraphs"][0]
    conv = next(op for op in graph["operators"] if codes[op.get("opcode_index", 0)] in ("CONV_2D", 3))
    conv["builtin_options"]["fused_activation_function"] = activation
    path = folder / f"{name}_{activation}.tflite"
    path.write_bytes(compile_model(model))
    return path, graph["tensors"][conv["outputs"][0]]["name"]


def conv_fusing(activation, folder):
    """The committed model, its first CONV_2D fusing `activation`: its bytes, that node and an input."""
    path, conv = with_conv_activation("conv_ops_float32", activation, folder)
    return path.read_bytes(), conv, interpreter_run("conv_ops_float32")[0]


def mul_fusing(activation, folder):
    model = build({"x": t([1, 4]), "c": t([1, 4], data=[3.0, -3.0, 0.5, 2.0]), "y": t([1, 4])},
                  [op("MUL", ["x", "c"], ["y"], "MulOptions", fused_activation_function=activation)])
    return model, "y", np.float32([[1.0, 1.0, 0.2, -2.0]])


def concatenation_fusing(activation, folder):
    model = build({"x": t([1, 2]), "c": t([1, 2], data=[3.0, -3.0]), "y": t([1, 4])},
                  [op("CONCATENATION", ["x", "c"], ["y"], "ConcatenationOptions", axis=1,
                      fused_activation_function=activation)])
    return model, "y", np.float32([[2.0, -0.5]])


# Operators fusing an activation code, and whether the interpreter applies a fused RELU_N1_TO_1
# there (it ignores fused activations on CONCATENATION, which the schema applies).
FUSING = {"CONV_2D": (conv_fusing, True), "MUL": (mul_fusing, True), "CONCATENATION": (concatenation_fusing, False)}


@pytest.mark.parametrize("activation, code", [("RELU_N1_TO_1", 2), ("SIGN_BIT", 5)])
@pytest.mark.parametrize("operator", sorted(FUSING))
def test_a_fused_activation_no_layer_applies_refuses_its_operator_by_name(operator, activation, code, tmp_path,
                                                                          capsys):
    make, interpreter_applies = FUSING[operator]
    model, node, x = make(activation, tmp_path)
    if activation == "RELU_N1_TO_1" and interpreter_applies:
        # What the refusal keeps from being written as no activation: the interpreter's outputs move.
        plain, _, _ = make("NONE", tmp_path)
        assert np.abs(interpreter_output(model, x) - interpreter_output(plain, x)).max() > 1e-3
    path = tmp_path / "fused.tflite"
    path.write_bytes(model)
    status = convert.run_command([str(path), str(tmp_path / "out.kfm")])
    printed = capsys.readouterr()
    assert status == 1 and not (tmp_path / "out.kfm").exists()
    assert printed.out.splitlines()[-1] == (
        f"WARNING: Fused Activation Code {code} not supported                 defaulting to no activation.")
    assert printed.err == (f"Cannot convert: {operator} {node} fuses the activation {activation}, "
                           "which no layer applies; the operator cannot be converted\n")
