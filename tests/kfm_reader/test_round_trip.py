"""Import graphs written by ZorvaneExporter read back to the same nodes."""
import networkx as nx
import numpy as np
import pytest

from zorvane import kfmx
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter
from convert import ExportGraph

S = [1, 8, 8, 4]
RNG = np.random.default_rng(11)


def operands(record):
    names = [record[key] for key in ("x", "y", "scales", "target", "input", "filter", "bias", "A", "B", "mean",
                                     "variance", "offset", "scale", "epsilon") if isinstance(record.get(key), str)]
    return names + list(record.get("values", []))


def graph_of(nodes):
    graph = nx.DiGraph()
    for name, record in nodes:
        graph.add_node(name, **record)
        for producer in operands(record):
            graph.add_edge(producer, name)
    return graph


def write_and_read(tmp_path, nodes, tensors, outputs, **options):
    graph = graph_of(nodes)
    inputs = [name for name, record in nodes if record["op"] == "external"]
    data = ZorvaneExporter(ExportGraph(graph, inputs, outputs, tensors), "round-trip", mem_map=False,
                           **options).run()
    path = tmp_path / "model.kfm"
    path.write_bytes(data)
    return KFMImporter(str(path)).run()


# Filters [kh, kw, in, out] and, for 4 groups, [kh, kw, out, in / 4]; dense weights [inputs, units],
# linear ones [units, inputs].
CONSTANTS = {"w": np.arange(4, dtype=np.float32), "f": RNG.standard_normal((3, 3, 4, 4)).astype(np.float32),
             "b": np.ones(4, dtype=np.float32), "eps": np.full(1, 1e-3, dtype=np.float32),
             "d": RNG.standard_normal((3, 3, 4, 1)).astype(np.float32),
             "m": RNG.standard_normal((256, 4)).astype(np.float32),
             "mt": RNG.standard_normal((4, 256)).astype(np.float32)}
VARIABLES = {"v": np.zeros(S, dtype=np.float32)}
SOURCES = [("x", {"op": "external", "output_shape": S}), ("y", {"op": "external", "output_shape": S})]
SOURCES += [(name, {"op": "constant", "output_shape": list(array.shape)}) for name, array in CONSTANTS.items()]
SOURCES += [(name, {"op": "variable", "output_shape": list(array.shape)}) for name, array in VARIABLES.items()]
TENSORS = {**CONSTANTS, **VARIABLES}

# (id, record written, record read back: None when it reads back unchanged)
CASES = [
    *[(op, {"op": op, "x": "x", "y": "y", "output_shape": S}, None) for op in ("add", "sub", "mul", "div")],
    *[(op, {"op": op, "x": "x", "output_shape": S}, None)
      for op in ("abs", "sqrt", "sigmoid", "tanh", "relu", "relu6")],
    ("rsqrt", {"op": "rsqrt", "x": "x", "epsilon": 1e-3, "output_shape": S},
     {"op": "rsqrt", "x": "x", "epsilon": float(np.float32(1e-3)), "output_shape": S}),
    ("rsqrt-no-epsilon", {"op": "rsqrt", "x": "x", "output_shape": S},
     {"op": "rsqrt", "x": "x", "epsilon": 0.0, "output_shape": S}),
    ("softmax", {"op": "softmax", "x": "x", "axes": [-1], "output_shape": S}, None),
    ("pad-fusible", {"op": "pad", "input": "x", "head": [0, 1, 1, 0], "tail": [0, 1, 2, 0], "value": 0.5,
                     "output_shape": [1, 10, 11, 4], "fusible": 1}, None),
    ("pad-integer", {"op": "pad", "input": "x", "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "value": 3,
                     "output_shape": [1, 10, 10, 4]}, None),
    ("concat", {"op": "concat", "values": ["x", "y", "x"], "axis": -1, "output_shape": [1, 8, 8, 12]}, None),
    ("slice", {"op": "slice", "input": "x", "axes": [1, 2], "begin": [0, 1], "end": [8, 7], "strides": [2, 3],
               "output_shape": [1, 4, 2, 4]}, None),
    ("slice-no-strides", {"op": "slice", "input": "x", "axes": [3], "begin": [1], "end": [3],
                          "output_shape": [1, 8, 8, 2]},
     {"op": "slice", "input": "x", "axes": [3], "begin": [1], "end": [3], "strides": [1],
      "output_shape": [1, 8, 8, 2]}),
    ("transpose", {"op": "transpose", "input": "x", "axes": [0, 3, 1, 2], "output_shape": [1, 4, 8, 8]}, None),
    ("reshape", {"op": "reshape", "input": "x", "shape": [1, -1], "output_shape": [1, 256]},
     {"op": "reshape", "input": "x", "shape": [1, 256], "output_shape": [1, 256]}),
    ("matmul", {"op": "matmul", "A": "x", "B": "y", "transposeA": False, "transposeB": True,
                "output_shape": [1, 8, 8, 8]},
     {"op": "matmul", "A": "x", "B": "y", "transpose_a": "False", "transpose_b": "True", "transposeA": False,
      "transposeB": True, "output_shape": [1, 8, 8, 8]}),
    ("conv", {"op": "conv", "input": "x", "filter": "f", "bias": "b", "output_shape": [1, 4, 4, 4],
              "stride": [2, 2], "dilation": [1, 1], "groups": 1, "activation": "relu6",
              "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0]}, None),
    ("conv-plain", {"op": "conv", "input": "x", "filter": "d", "output_shape": S, "stride": [1, 1, 1, 1],
                    "dilation": [1, 2, 2, 1], "groups": 4},
     {"op": "conv", "input": "x", "filter": "d", "output_shape": S, "activation": "linear", "groups": 4,
      "dilation": [2, 2], "stride": [1, 1]}),
    ("max_pool", {"op": "max_pool", "input": "x", "size": [1, 2, 2, 1], "stride": [1, 2, 2, 1],
                  "output_shape": [1, 4, 4, 4]}, None),
    ("avg_pool", {"op": "avg_pool", "input": "x", "size": [3, 3], "stride": [1, 1], "head": [0, 1, 1, 0],
                  "tail": [0, 1, 1, 0], "output_shape": S},
     {"op": "avg_pool", "input": "x", "size": [1, 3, 3, 1], "stride": [1, 1, 1, 1], "head": [0, 1, 1, 0],
      "tail": [0, 1, 1, 0], "output_shape": S}),
    ("batch_normalization", {"op": "batch_normalization", "input": "x", "mean": "w", "variance": "b",
                             "offset": "w", "scale": "b", "epsilon": "eps", "output_shape": S}, None),
    *[(op, {"op": op, "input": "x", "axes": [2, 1], "keep_dims": True, "output_shape": [1, 4]},
       {"op": op, "input": "x", "axes": [1, 2], "keep_dims": 0, "output_shape": [1, 4]})
      for op in ("sum_reduce", "min_reduce", "max_reduce", "mean_reduce", "prod_reduce")],
    # The writer's types beyond the 36 codes.
    *[(op, {"op": op, "x": "x", "output_shape": S}, None)
      for op in ("dequant", "quant", "exp", "log", "cos", "sin", "elu", "neg")],
    ("pow", {"op": "pow", "x": "x", "y": "y", "output_shape": S}, None),
    ("prelu", {"op": "prelu", "x": "x", "scales": "w", "output_shape": S}, None),
    ("add_n", {"op": "add_n", "values": ["y", "x", "y"], "output_shape": S}, None),
    ("copy", {"op": "copy", "input": "x", "target": "v", "output_shape": S}, None),
    ("dense", {"op": "dense", "A": "x", "B": "m", "bias": "b", "activation": "relu", "output_shape": [1, 4]},
     None),
    ("linear-no-activation", {"op": "linear", "A": "x", "B": "mt", "bias": "b", "output_shape": [1, 4]},
     {"op": "linear", "A": "x", "B": "mt", "bias": "b", "activation": "linear", "output_shape": [1, 4]}),
    ("leaky_relu", {"op": "leaky_relu", "x": "x", "alpha": 0.2, "output_shape": S},
     {"op": "leaky_relu", "x": "x", "alpha": float(np.float32(0.2)), "output_shape": S}),
    ("leaky_relu-integer", {"op": "leaky_relu", "x": "x", "alpha": 0, "output_shape": S}, None),
    ("resize", {"op": "resize", "input": "x", "mode": 1, "align_corners": True, "half_pixel_centers": False,
                "output_shape": [1, 16, 16, 4]}, None),
    ("resize-nearest", {"op": "resize", "input": "x", "mode": 0, "align_corners": False,
                        "half_pixel_centers": True, "output_shape": [1, 16, 16, 4]}, None),
    ("swish", {"op": "swish", "x": "x", "hard": 1, "beta": 1, "output_shape": S}, None),
    ("swish-float-beta", {"op": "swish", "x": "x", "hard": 0, "beta": 1.5, "output_shape": S}, None),
    ("transpose_conv", {"op": "transpose_conv", "input": "x", "filter": "f", "bias": "b", "stride": [2, 2],
                        "activation": "relu", "head": [0, 1, 1, 0], "tail": [0, 0, 0, 0],
                        "output_shape": [1, 16, 16, 4]}, None),
    ("transpose_conv-plain", {"op": "transpose_conv", "input": "x", "filter": "f", "stride": [1, 2, 2, 1],
                              "output_shape": [1, 16, 16, 4]},
     {"op": "transpose_conv", "input": "x", "filter": "f", "stride": [2, 2], "activation": "linear",
      "output_shape": [1, 16, 16, 4]}),
]


def comparable(record):
    """Arrays as lists, so records compare with ==."""
    return {key: value.tolist() if isinstance(value, np.ndarray) else value for key, value in record.items()}


@pytest.mark.parametrize("written, expected", [case[1:] for case in CASES], ids=[case[0] for case in CASES])
def test_layer_reads_back(tmp_path, written, expected):
    graph = write_and_read(tmp_path, SOURCES + [("out", written)], TENSORS, ["out"])
    read = graph.nodes["out"]
    expected = expected or written
    assert comparable(read) == expected
    # Also the kinds: a flag stays a boolean, an integer does not become a float.
    assert {key: type(value) for key, value in comparable(read).items()} == \
        {key: type(value) for key, value in expected.items()}
    assert sorted(graph.predecessors("out")) == sorted(set(operands(written)))


@pytest.mark.parametrize("array", [RNG.standard_normal((2, 3)).astype(np.float32), RNG.standard_normal((3, 2)),
                                   np.array([[-128, 0], [5, 127]], dtype=np.int8),
                                   np.array([0, 7, 200, 255], dtype=np.uint8)],
                         ids=["float32", "float64", "int8", "uint8"])
def test_constant_data_reads_back(tmp_path, array):
    record = {"op": "constant", "output_shape": list(array.shape)}
    if array.dtype.kind in "iu":
        record.update(quant_scale=np.array([0.5], dtype=np.float32), zero_point=np.array([3]), quant_axis=0)
    graph = write_and_read(tmp_path, [("c", record)], {"c": array}, ["c"])
    read = graph.nodes["c"]
    stored = array.astype(np.float32) if array.dtype == np.float64 else array
    assert read["op"] == "constant" and read["shape"] == list(array.shape)
    assert read["np_tensor"].dtype == stored.dtype and read["dtype"] is stored.dtype.type
    assert read["np_tensor"].tolist() == stored.ravel().tolist()


def test_variable_reads_back(tmp_path):
    array = RNG.standard_normal((1, 4)).astype(np.float32)
    graph = write_and_read(tmp_path, [("v", {"op": "variable", "output_shape": [1, 4]})], {"v": array}, ["v"])
    assert graph.nodes["v"]["op"] == "variable" and graph.nodes["v"]["np_tensor"].tolist() == array[0].tolist()


def layer_tables(data):
    """{name: (type, shape, input names, params)} of every layer the file holds."""
    model = kfmx.Model.GetRootAs(data, 0)
    layers = [model.Layers(i) for i in range(model.LayersLength())]
    names = [layer.Name().decode() for layer in layers]

    def tensor(t):
        vectors = {kind: getattr(t, f"Data{kind}AsNumpy")() for kind in ("Raw", "I8", "I16", "I32", "F32")}
        data = {kind: v.tolist() for kind, v in vectors.items() if not isinstance(v, int)}
        strings = [t.DataStr(j) for j in range(t.DataStrLength())]
        return t.Name().decode(), t.ShapeAsNumpy().tolist() if t.ShapeLength() else [], data, strings

    return {name: (layer.Type(), layer.ShapeAsNumpy().tolist(),
                   [names[layer.Inputs(j)] for j in range(layer.InputsLength())],
                   [tensor(layer.Params(k)) for k in range(layer.ParamsLength())])
            for name, layer in zip(names, layers)}


def test_network_written_again_from_its_read_back_graph_is_the_same(tmp_path):
    nodes = SOURCES + [(name, written) for name, written, _ in CASES]
    written = graph_of(nodes)
    inputs, outputs = ["x", "y"], [name for name, _, _ in CASES]
    first = ZorvaneExporter(ExportGraph(written, inputs, outputs, TENSORS), "net", mem_map=False).run()
    (tmp_path / "first.kfm").write_bytes(first)
    read = KFMImporter(str(tmp_path / "first.kfm")).run()
    assert list(read) == list(layer_tables(first))
    tensors = {name: record["np_tensor"].reshape(record["shape"]) for name, record in read.nodes(data=True)
               if record["op"] in ("constant", "variable")}
    second = ZorvaneExporter(ExportGraph(read, inputs, outputs, tensors), "net", mem_map=False).run()
    assert layer_tables(second) == layer_tables(first)


def test_recurrent_layer_reads_back_as_an_empty_producer(tmp_path):
    weights = {name: np.zeros(4, dtype=np.float32) for name in ("h", "w_ir", "b_ir", "w_h", "b_wh", "r_h", "b_rh")}
    nodes = [("x", {"op": "external", "output_shape": [1, 4]})]
    nodes += [(name, {"op": "constant", "output_shape": [4]}) for name in weights]
    nodes += [("gru", {"op": "cudnn_gru", "input": "x", **{name: name for name in weights}, "output_shape": [1, 4]}),
              ("out", {"op": "relu", "x": "gru", "output_shape": [1, 4]})]
    graph = write_and_read(tmp_path, nodes, weights, ["out"])
    assert graph.nodes["gru"] == {} and graph.nodes["out"]["x"] == "gru"
    assert list(graph.predecessors("out")) == ["gru"] and list(graph.predecessors("gru")) == []
