"""TensorFlow-made models, imported by the TFLite reader and written by the emitters."""
import json
from pathlib import Path

import numpy as np
import pytest

from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

from emitter_support import decode_model, export

MODELS = Path(__file__).parents[1] / "models" / "tflite"
OPCODE_TYPES = {"DEQUANTIZE": "dequant", "ELU": "elu", "QUANTIZE": "quant", "HARD_SWISH": "swish",
                "LEAKY_RELU": "leaky_relu", "LOGISTIC": "sigmoid", "RELU6": "relu6", "RELU": "relu",
                "SOFTMAX": "softmax", "TANH": "tanh"}


def convert(stem):
    graph, inputs, outputs = TFLiteImporter(str(MODELS / (stem + ".tflite"))).run()
    tensors = {name: record["np_tensor"] for name, record in graph.nodes(data=True) if record["op"] == "constant"}
    data = export(graph, inputs, outputs, tensors)
    return graph, decode_model(data), data


def test_quantized_activations_match_the_model():
    sidecar = json.loads((MODELS / "activations_int8.json").read_text())
    names = {tensor["index"]: name for name, tensor in sidecar["tensors"].items()}
    _, layers, _ = convert("activations_int8")
    for operator in sidecar["operators"]:
        name = names[operator["outputs"][0]]
        tensor = sidecar["tensors"][name]
        layer = layers[name]
        assert layer["type"] == OPCODE_TYPES[operator["opcode"]]
        assert layer["inputs"] == [names[index] for index in operator["inputs"]]
        assert layer["shape"] == tensor["shape"]
        quantization = tensor["quantization"]
        if quantization["scales"]:
            np.testing.assert_allclose(layer["scale"], quantization["scales"], rtol=1e-6)
            assert layer["zero"] == quantization["zero_points"]
        if operator["opcode"] == "LEAKY_RELU":
            (param_name, shape, kind, (alpha,)), = layer["params"]
            assert (param_name, shape, kind) == ("alpha", [1], "F32")
            assert alpha == pytest.approx(operator["options"]["alpha"])
        if operator["opcode"] == "HARD_SWISH":
            assert layer["params"] == [("beta", [1], "I16", [1]), ("hard", [1], "I16", [1])]


@pytest.mark.parametrize("stem", [
    "activations_float32", "activations_float16", "activations_int8", "conv_ops_float32", "conv_ops_float16",
    "conv_ops_int8", "conv_ops_int8_floatio", "hard_swish_pattern_float32", "hard_swish_pattern_int8",
    "mobilenet_v2_float32", "mobilenet_v2_int8", "mobilenet_v3_small_float16", "mobilenet_v3_small_int8",
    "shaping_float32", "shaping_int8", "transpose_conv_float32",
])
def test_every_node_becomes_its_layer(stem, tmp_path):
    graph, layers, data = convert(stem)
    assert sorted(layers) == sorted(graph.nodes)
    order = list(layers)
    for name, record in graph.nodes(data=True):
        layer = layers[name]
        assert layer["shape"] == list(record["output_shape"])
        assert all(order.index(source) < order.index(name) for source in layer["inputs"] or [])
        assert sorted(layer["inputs"] or []) == sorted(graph.predecessors(name))
        if record["op"] == "constant":
            (_, shape, _, values), = layer["params"]
            expected = np.asarray(record["np_tensor"])
            if expected.dtype == np.float64:
                expected = expected.astype(np.float32)
            assert shape == list(expected.shape)
            np.testing.assert_array_equal(np.asarray(values, expected.dtype), expected.ravel())
    path = tmp_path / (stem + ".kfm")
    path.write_bytes(data)
    read = KFMImporter(str(path)).run()
    assert dict(read.nodes(data="op")) == dict(graph.nodes(data="op"))
