"""Layer and element-wise handlers on models made by TensorFlow's converter:
every node a handler adds has the interpreter's shape for its tensor, and
every value it folds equals the interpreter's."""

import numpy as np
import pytest

from op_models import imported_operators
from tflite_models import model_path, sidecar
from zorvane_kfm.tflite_reader import TFLiteImporter

FAMILIES = ["activations", "arithmetic", "hard_swish_pattern", "prelu_l2_norm", "conv_ops",
            "mobilenet_v2", "mobilenet_v3_small"]
VARIANTS = ["float32", "float16", "int8"]
MODELS = [f"{family}_{variant}" for family in FAMILIES for variant in VARIANTS]
MODELS += ["conv_ops_int8_floatio", "transpose_conv_float32"]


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


def test_dilated_pooling_is_reported_not_aliased(capsys):
    """A batch-to-space after a pooling has no counterpart in the engine: it is
    reported, and the model output it produces stops the import."""
    with pytest.raises(ValueError, match="was not imported"):
        TFLiteImporter(model_path("space_batch_float32")).run()
    assert "Operation BATCH_TO_SPACE_ND not supported" in capsys.readouterr().out.splitlines()
