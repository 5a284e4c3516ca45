"""Hand-built export graphs and a decoder of written layers, for the emitter tests."""
import networkx as nx
import numpy as np

from zorvane import kfmx
from zorvane_kfm.model_writer import ZorvaneExporter
from convert import ExportGraph

OP_NAMES = {value: name for name, value in vars(kfmx.Op).items() if not name.startswith("_")}
DATA_KINDS = ("Str", "Raw", "I8", "I16", "I32", "F32")


def graph_of(nodes, edges=()):
    """An import graph from (name, record) pairs in insertion order."""
    graph = nx.DiGraph()
    for name, record in nodes:
        graph.add_node(name, **record)
    graph.add_edges_from(edges)
    return graph


# The arrays of the layers whose operands the exporter checks, by the key that
# names them, fitting data of shape [1, 4, 4, 2]: a filter of two input channels
# (one group) or of two output channels in two groups, a bias and batch
# normalization values along the channels, a dense weight [inputs, units] and a
# linear one [units, inputs].
FITTING_OPERANDS = {"filter": [1, 1, 2, 1], "bias": [1], "mean": [2], "variance": [2], "offset": [2], "scale": [2]}
FITTING_WEIGHTS = {"dense": [2, 8], "linear": [8, 2]}


def producer_shapes(op, record, shape):
    """Each producer's output shape: `shape`, or the shape that fits the array `record` names it for."""
    fitting = {**FITTING_OPERANDS, "B": FITTING_WEIGHTS.get(op, shape)}
    if op not in ("conv", "transpose_conv", "dense", "linear", "batch_normalization"):
        return lambda name: shape
    named = {value: fitting[key] for key, value in record.items() if key in fitting and isinstance(value, str)}
    return lambda name: named.get(name, shape)


# The writer's checks of a graph's layers before any table is written.
LAYER_CHECKS = ("check_layer_shapes", "check_array_fit")


def export(graph, inputs, outputs, tensors=None, checks=("check_array_fit",), **options):
    """The file of `graph`, with only the layer checks named in `checks` run before it is written.
    The emitter tests' records state placeholder shapes that no layer computes (each test is about
    the fields one emitter writes), so the check of layer shapes is left out unless asked for
    (test_layer_shapes.py tests it); their producers take shapes that fit the arrays each layer
    reads (producer_shapes), so the check of arrays runs."""
    export_graph = ExportGraph(graph, inputs, outputs, tensors)
    options.setdefault("mem_map", False)
    exporter = ZorvaneExporter(export_graph, "test", **options)
    for check in LAYER_CHECKS:
        if check not in checks:
            setattr(exporter, check, lambda: None)
    return exporter.run()


def _vector(table, field):
    if getattr(table, field + "IsNone")():
        return None
    as_numpy = getattr(table, field + "AsNumpy", None)
    if as_numpy is not None:
        return as_numpy().tolist()
    return [getattr(table, field)(j) for j in range(getattr(table, field + "Length")())]


def decode_tensor(tensor):
    """(name, shape, data kind, values): kind is None for a tensor without data."""
    present = [kind for kind in DATA_KINDS if not getattr(tensor, "Data" + kind + "IsNone")()]
    assert len(present) <= 1, present
    kind = present[0] if present else None
    values = _vector(tensor, "Data" + kind) if kind else None
    if kind == "Str":
        values = [value.decode() for value in values]
    return tensor.Name().decode(), _vector(tensor, "Shape"), kind, values


def decode_layer(layer, names):
    """Every field of a Layer; inputs are given as the names of the layers they index."""
    inputs = _vector(layer, "Inputs")
    params = None
    if not layer.ParamsIsNone():
        params = [decode_tensor(layer.Params(j)) for j in range(layer.ParamsLength())]
    return {
        "type": OP_NAMES[layer.Type()],
        "name": layer.Name().decode(),
        "shape": _vector(layer, "Shape"),
        "inputs": None if inputs is None else [names[index] for index in inputs],
        "params": params,
        "block": layer.Block(),
        "datatype": layer.Datatype(),
        "scale": _vector(layer, "Scale"),
        "zero": _vector(layer, "Zero"),
        "axis": layer.Axis(),
        "panel_size": layer.PanelSize(),
    }


def decode_model(data):
    """{layer name: decoded layer} of a whole model file, in layer order."""
    assert data[4:8] == b"KFMx"
    model = kfmx.Model.GetRootAs(data, 0)
    layers = [model.Layers(j) for j in range(model.LayersLength())]
    names = [layer.Name().decode() for layer in layers]
    return {name: decode_layer(layer, names) for name, layer in zip(names, layers)}


def f32(*values):
    """Values as float32 reads them back."""
    return [float(np.float32(value)) for value in values]
