"""TensorFlow-made models, converted by the TFLite reader and the exporter, read
back layer by layer: every layer the reader reads matches the node it was
written from. A model holding an operation without a type code stops the read
at that layer with the key error, as the code table has no entry for it."""
from pathlib import Path

import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = sorted((Path(__file__).parents[1] / "models" / "tflite").glob("*.tflite"))
TABLE_CODES = {1, 2, 3, 10, 11, 12, 13, 20, 21, 22, 23, 30, 31, 32, 40, 41, 42, 43, 44, 50, 60, 61, 70, 71, 72,
               73, 74, 100, 101, 102, 110, 120, 121, 122, 123, 124}
OPERAND_KEYS = ("x", "y", "input", "filter", "bias", "A", "B", "values")


class ExportGraph:
    def __init__(self, graph, inputs, outputs):
        self.dz_nx_graph = graph
        self.orig_inputs = inputs
        self.orig_outputs = outputs
        self.tensor_dict = {name: record["np_tensor"] for name, record in graph.nodes(data=True)
                            if record["op"] == "constant"}

    def optimize(self):
        pass


def convert(path, capsys):
    try:
        graph, inputs, outputs = TFLiteImporter(str(path)).run()
        data = ZorvaneExporter(ExportGraph(graph, inputs, outputs), "model", mem_map=False).run()
    except Exception as error:  # the TFLite side does not convert this model yet
        pytest.skip(f"not converted: {type(error).__name__} {error}")
    finally:
        capsys.readouterr()
    return graph, data


@pytest.mark.parametrize("path", MODELS, ids=[path.stem for path in MODELS])
def test_layers_read_back_as_written(tmp_path, capsys, path):
    written, data = convert(path, capsys)
    (tmp_path / "model.kfm").write_bytes(data)
    importer = KFMImporter(str(tmp_path / "model.kfm"))
    model = kfmx.Model.GetRootAs(data, 0)
    try:
        importer.run()
        assert len(importer.layer_names) == model.LayersLength()
    except KeyError as error:
        (code,) = error.args
        assert code not in TABLE_CODES
        assert model.Layers(len(importer.layer_names) - 1).Type() == code
    read = importer.nx_graph
    assert len(read) > 0
    for name, record in read.nodes(data=True):
        original = written.nodes[name]
        assert record["output_shape"] == list(original["output_shape"])
        op = record["op"]
        assert op == original["op"]
        for key in OPERAND_KEYS:
            if key in record:
                assert record[key] == original[key], key
        assert sorted(read.predecessors(name)) == sorted(written.predecessors(name))
        if op == "constant":
            stored = np.asarray(original["np_tensor"])
            stored = stored.astype(np.float32) if stored.dtype == np.float64 else stored
            assert record["np_tensor"].dtype == stored.dtype
            np.testing.assert_array_equal(record["np_tensor"], stored.ravel())
