"""Converted MMdnn IR models compute what their source computes: the KFM file run
through the NumPy evaluator, against the numbers kept beside each IR model (the
Caffe network's own output, or the box decoding of the detection head)."""
from pathlib import Path

import numpy as np
import pytest

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from zorvane_kfm.model_writer import ZorvaneExporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "mmdnn"


@pytest.mark.parametrize("name, feeds, output", [
    ("caffe_cnn", {"data": "input"}, "prob"),
    ("caffe_flatten", {"data": "input"}, "fc2_1"),
    ("ssd_head", {"box_encodings": "input", "class_logits": None}, "ssd_post_process_corner_concat"),
])
def test_converted_ir_model_computes_its_source_numbers(name, feeds, output):
    graph, inputs, outputs = import_model(str(MODELS / name))
    kfm_bytes = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=name).run()
    stored = np.load(MODELS / (name + ".npz"))
    arrays = {model_input: stored[key] if key else np.zeros(graph.nodes[model_input]["output_shape"], np.float32)
              for model_input, key in feeds.items()}
    results = evaluate(kfm_bytes, arrays)
    np.testing.assert_allclose(results[output].reshape(stored["output"].shape), stored["output"], rtol=1e-4,
                               atol=1e-5)
