"""The committed ONNX fixtures of the layer handlers (tests/models/generators/onnx_layer_models.py)."""
import contextlib
import io
import json
from pathlib import Path

import networkx as nx
import numpy as np

from zorvane_kfm.onnx_reader import ONNXImporter

MODELS = Path(__file__).resolve().parent.parent / "models" / "onnx"
NODE_CASES = MODELS / "node_cases"
LAYERS = MODELS / "layers"


def node_case_index():
    return json.loads((NODE_CASES / "INDEX.json").read_text())


def import_graph(source):
    """The import graph straight after the handlers ran (no clean-up), and what they printed."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        importer = ONNXImporter(source if isinstance(source, bytes) else str(source))
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_constants()
        importer.import_nodes()
    return importer.nxgraph, printed.getvalue()


def sigmoid(x):
    return 1 / (1 + np.exp(-x))


# What each op of the import graph computes, from its record and its operands' values.
EVALUATORS = {
    "constant": lambda r, v: r["np_tensor"],
    "reshape": lambda r, v: v(r["input"]).reshape(r["output_shape"]),
    "slice": lambda r, v: v(r["input"])[tuple(slice(b, e, s) for b, e, s in zip(r["begin"], r["end"], r["strides"]))],
    "dense": lambda r, v: v(r["A"]) @ v(r["B"]) + v(r["bias"]),
    "add": lambda r, v: v(r["x"]) + v(r["y"]),
    "sub": lambda r, v: v(r["x"]) - v(r["y"]),
    "mul": lambda r, v: v(r["x"]) * v(r["y"]),
    "sigmoid": lambda r, v: sigmoid(v(r["x"])),
    "tanh": lambda r, v: np.tanh(v(r["x"])),
    "concat": lambda r, v: np.concatenate([v(name) for name in r["values"]], axis=r["axis"]),
}


def evaluate(graph, feeds):
    """Every node's value, computed with numpy from the records in topological order."""
    values = dict(feeds)
    for name in nx.topological_sort(graph):
        if name in values:
            continue
        record = graph.nodes[name]
        values[name] = EVALUATORS[record["op"]](record, values.__getitem__)
        assert list(values[name].shape) == list(record["output_shape"]), name
    return values
