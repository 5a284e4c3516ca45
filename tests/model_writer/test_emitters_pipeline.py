"""A small convolutional network, built by hand, written whole and read back whole."""
import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter

from emitter_support import LAYER_CHECKS, decode_model, export, graph_of

RNG = np.random.default_rng(7)
TENSORS = {
    "filter": RNG.standard_normal((3, 3, 3, 8)).astype(np.float32),
    "bias": RNG.standard_normal(8).astype(np.float32),
    "shift": np.full(8, 0.5, dtype=np.float32),
    "weights": RNG.standard_normal((128, 10)),  # float64: written as float32
    "fc_bias": np.zeros(10, dtype=np.float32),
}
NODES = [
    ("image", {"op": "external", "output_shape": [1, 8, 8, 3]}),
    ("filter", {"op": "constant", "output_shape": [3, 3, 3, 8]}),
    ("bias", {"op": "constant", "output_shape": [8]}),
    ("conv", {"op": "conv", "input": "image", "filter": "filter", "bias": "bias", "output_shape": [1, 8, 8, 8],
              "stride": [1, 1, 1, 1], "dilation": [1, 1, 1, 1], "groups": 1, "head": [0, 1, 1, 0],
              "tail": [0, 1, 1, 0], "activation": "linear"}),
    ("shift", {"op": "constant", "output_shape": [8]}),
    ("add", {"op": "add", "x": "conv", "y": "shift", "output_shape": [1, 8, 8, 8]}),
    ("relu", {"op": "relu", "x": "add", "output_shape": [1, 8, 8, 8]}),
    ("pool", {"op": "max_pool", "input": "relu", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1],
              "output_shape": [1, 4, 4, 8]}),
    ("flat", {"op": "reshape", "input": "pool", "shape": [1, -1], "output_shape": [1, 128]}),
    ("weights", {"op": "constant", "output_shape": [128, 10]}),
    ("fc_bias", {"op": "constant", "output_shape": [10]}),
    ("dense", {"op": "dense", "A": "flat", "B": "weights", "bias": "fc_bias", "output_shape": [1, 10]}),
    ("probs", {"op": "softmax", "x": "dense", "axes": [-1], "output_shape": [1, 10]}),
]
EDGES = [("image", "conv"), ("filter", "conv"), ("bias", "conv"), ("conv", "add"), ("shift", "add"),
         ("add", "relu"), ("relu", "pool"), ("pool", "flat"), ("flat", "dense"), ("weights", "dense"),
         ("fc_bias", "dense"), ("dense", "probs")]
TYPES = {"image": "input", "filter": "constant", "bias": "constant", "conv": "conv2d", "shift": "constant",
         "add": "add", "relu": "relu", "pool": "pool2d", "flat": "reshape", "weights": "constant",
         "fc_bias": "constant", "dense": "dense", "probs": "softmax"}
INPUTS = {"conv": ["image", "filter", "bias"], "add": ["conv", "shift"], "relu": ["add"], "pool": ["relu"],
          "flat": ["pool"], "dense": ["flat", "weights", "fc_bias"], "probs": ["dense"]}


@pytest.fixture
def network():
    tensors = {name: array.copy() for name, array in TENSORS.items()}
    return graph_of(NODES, EDGES), tensors


@pytest.mark.parametrize("mem_map", [False, True])
def test_network_reads_back_whole(network, mem_map):
    graph, tensors = network
    data = export(graph, ["image"], ["probs"], tensors, checks=LAYER_CHECKS, mem_map=mem_map)
    layers = decode_model(data)
    assert set(layers) == set(TYPES)
    order = list(layers)
    for name, layer in layers.items():
        assert layer["type"] == TYPES[name]
        assert layer["shape"] == graph.nodes[name]["output_shape"]
        assert layer["inputs"] == INPUTS.get(name)
        assert all(order.index(source) < order.index(name) for source in layer["inputs"] or [])
        assert (layer["block"] is not None) == (mem_map and TYPES[name] not in ("constant", "reshape"))
    for name, array in TENSORS.items():
        (tensor_name, shape, kind, values), = layers[name]["params"]
        assert (tensor_name, shape, kind) == ("data", list(array.shape), "F32")
        np.testing.assert_array_equal(np.array(values, np.float32), array.astype(np.float32).ravel())
    assert [param[0] for param in layers["conv"]["params"]] == [
        "activation", "groups", "dilations", "strides", "tail", "head"]
    assert layers["pool"]["params"][0] == ("pooling", [1], "Str", ["MAXIMUM"])
    assert layers["flat"]["params"] == [("shape", [1, 128], None, None)]
    assert layers["dense"]["params"] == [("activation", [1], "Str", ["linear"])]
    assert layers["probs"]["params"] == [("axes", [-1], None, None)]
    model = kfmx.Model.GetRootAs(data, 0)
    assert [order[model.Inputs(0)], order[model.Outputs(0)]] == ["image", "probs"]
    # The caller's graph and data are as they were.
    assert tensors["weights"].dtype == np.float64
    assert graph.nodes["probs"]["axes"] == [-1]


def test_network_with_renamed_ends(network):
    graph, tensors = network
    layers = decode_model(export(graph, ["image"], ["probs"], tensors, checks=LAYER_CHECKS, input_names=["pixels"],
                                 output_names=["scores"]))
    assert list(layers)[0] == "pixels" and list(layers)[-1] == "scores"
    assert layers["conv"]["inputs"][0] == "pixels" and layers["scores"]["inputs"] == ["dense"]


def test_copy_layer_requested_by_the_caller():
    nodes = [("x", {"op": "external", "output_shape": [1, 4]}),
             ("state", {"op": "external", "output_shape": [1, 4]}),
             ("sum", {"op": "add", "x": "x", "y": "state", "output_shape": [1, 4]})]
    graph = graph_of(nodes, [("x", "sum"), ("state", "sum")])
    layers = decode_model(export(graph, ["x", "state"], ["sum"], copy_layers=[("sum", "state")]))
    assert layers["state"]["type"] == "variable"
    assert layers["state"]["params"] == [("data", [1, 4], "F32", [0.0] * 4)]
    assert (layers["zq_sum_copy"]["type"], layers["zq_sum_copy"]["inputs"]) == ("copy", ["state", "sum"])
    assert list(layers).index("zq_sum_copy") > list(layers).index("sum")


def test_network_read_back_by_the_model_reader(network, tmp_path):
    graph, tensors = network
    path = tmp_path / "network.kfm"
    path.write_bytes(export(graph, ["image"], ["probs"], tensors, checks=LAYER_CHECKS))
    read = KFMImporter(str(path)).run()
    assert sorted(read.nodes) == sorted(graph.nodes)
    for name, record in graph.nodes(data=True):
        assert read.nodes[name]["op"] == record["op"]
        assert sorted(read.predecessors(name)) == sorted(graph.predecessors(name))
    np.testing.assert_array_equal(read.nodes["filter"]["np_tensor"], TENSORS["filter"].ravel())
