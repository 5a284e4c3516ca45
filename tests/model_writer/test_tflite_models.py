"""TensorFlow-made TFLite models, read by the TFLite importer and written whole."""
import math
from pathlib import Path

import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter
from conftest import decode, model_layers, vector
from convert import ExportGraph

MODELS = Path(__file__).resolve().parents[1] / "models" / "tflite"


@pytest.mark.parametrize("model", ["activations_float32", "activations_int8", "hard_swish_pattern_float32"])
def test_imported_model_is_written_whole(capsys, model):
    graph = ExportGraph(*TFLiteImporter(str(MODELS / (model + ".tflite"))).run())
    exporter = ZorvaneExporter(graph, model)
    written = decode(exporter.run())
    layers = model_layers(written)
    index = {layer["name"]: i for i, layer in enumerate(layers)}

    assert "WARNING" not in capsys.readouterr().out
    assert len(layers) == len(graph.dz_nx_graph)
    assert [layers[i]["name"] for i in vector(written, "Inputs")] == graph.orig_inputs
    assert [layers[i]["name"] for i in vector(written, "Outputs")] == graph.orig_outputs
    for position, layer in enumerate(layers):
        assert all(i < position for i in layer.get("inputs", []))

    offset = math.ceil((len(graph.dz_nx_graph) + 1) / 8)
    for name, record in graph.dz_nx_graph.nodes(data=True):
        layer = layers[index[name]]
        if record["op"] == "constant":
            data = next(param for param in layer["params"] if param["name"] == "data")
            stored = {key: values for key, values in data.items() if key.startswith("Data")}
            assert list(stored.values()) == [np.asarray(graph.tensor_dict[name]).ravel().tolist()]
            assert "block" not in layer
        else:
            assert offset <= layer["block"] < offset + written.BlockCount()
        if "quant_scale" in record:
            assert layer["scale"] == pytest.approx(np.ravel(record["quant_scale"]).tolist())
            assert layer["zero"] == np.ravel(record["zero_point"]).tolist()
    assert written.BlockSize() == 1024
    assert all(layers[index[name]]["type"] == kfmx.Op.input for name in graph.orig_inputs)
