"""Layers the emitters write, read back by the model reader: what it finds by name and by
position (concat axis, reduction flags and axes, matmul transposes) must come back."""
import numpy as np
import pytest

from zorvane_kfm.kfm_reader import KFMImporter

from emitter_support import export, graph_of, producer_shapes

PRODUCERS = list("abcdef")
SHAPE = [1, 4, 4, 2]
REDUCTIONS = ["max_reduce", "mean_reduce", "min_reduce", "prod_reduce", "sum_reduce"]

# (op, record, tensors, the keys the reader gives back)
CASES = [
    *[pytest.param(op, {"x": "a"}, None, {"op": op, "x": "a"}, id=op)
      for op in ["abs", "relu", "relu6", "sigmoid", "sqrt", "tanh", "cos", "sin", "elu", "neg", "exp", "log",
                 "dequant", "quant"]],
    *[pytest.param(op, {"x": "a", "y": "b"}, None, {"op": op, "x": "a", "y": "b"}, id=op)
      for op in ["add", "sub", "mul", "div", "pow"]],
    pytest.param("prelu", {"x": "a", "scales": "b"}, None, {"op": "prelu", "x": "a", "scales": "b"}, id="prelu"),
    pytest.param("add_n", {"values": ["b", "a", "b"]}, None, {"op": "add_n", "values": ["b", "a", "b"]},
                 id="add_n"),
    pytest.param("leaky_relu", {"x": "a", "alpha": 0.5}, None, {"op": "leaky_relu", "x": "a", "alpha": 0.5},
                 id="leaky_relu"),
    pytest.param("swish", {"x": "a", "hard": 1, "beta": 1.5}, None,
                 {"op": "swish", "x": "a", "hard": 1, "beta": 1.5}, id="swish"),
    pytest.param("sqr", {"x": "c"}, None, {"op": "mul", "x": "c", "y": "c"}, id="sqr"),
    pytest.param("rsqrt", {"x": "a"}, None, {"op": "rsqrt", "x": "a", "epsilon": 0.0}, id="rsqrt"),
    pytest.param("avg_pool", {"input": "a", "size": [3, 3], "stride": [2, 2]}, None,
                 {"op": "avg_pool", "input": "a", "size": [1, 3, 3, 1], "stride": [1, 2, 2, 1]}, id="avg_pool"),
    pytest.param("max_pool", {"input": "a", "size": [1, 3, 3, 1], "stride": [1, 2, 2, 1], "head": [0, 1, 1, 0],
                              "tail": [0, 0, 1, 0]}, None,
                 {"op": "max_pool", "input": "a", "size": [1, 3, 3, 1], "stride": [1, 2, 2, 1],
                  "head": [0, 1, 1, 0], "tail": [0, 0, 1, 0]}, id="max_pool"),
    pytest.param("conv", {"input": "a", "filter": "b", "bias": "c", "dilation": [1, 1], "stride": [2, 2],
                          "groups": 2, "activation": "relu6"}, None,
                 {"op": "conv", "input": "a", "filter": "b", "bias": "c", "dilation": [1, 1], "stride": [2, 2],
                  "groups": 2, "activation": "relu6"}, id="conv"),
    pytest.param("transpose_conv", {"input": "a", "filter": "b", "bias": "c", "stride": [1, 2, 2, 1],
                                    "head": [0, 1, 1, 0], "tail": [0, 0, 1, 0]}, None,
                 {"op": "transpose_conv", "input": "a", "filter": "b", "bias": "c", "stride": [2, 2],
                  "activation": "linear", "head": [0, 1, 1, 0], "tail": [0, 0, 1, 0]}, id="transpose_conv"),
    pytest.param("copy", {"input": "a", "target": "b"}, None, {"op": "copy", "input": "a", "target": "b"},
                 id="copy"),
    *[pytest.param(op, {"A": "a", "B": "b", "bias": "c"}, None,
                   {"op": op, "A": "a", "B": "b", "bias": "c", "activation": "linear"}, id=op)
      for op in ["dense", "linear"]],
    pytest.param("resize", {"input": "a", "mode": 1, "align_corners": False, "half_pixel_centers": True}, None,
                 {"op": "resize", "input": "a", "mode": 1, "align_corners": False, "half_pixel_centers": True},
                 id="resize"),
    pytest.param("constant", {}, {"n": np.array([[1.5, 2.0]])}, {"op": "constant", "np_tensor": [1.5, 2.0]},
                 id="constant"),
    pytest.param("matmul", {"A": "b", "B": "a", "transposeA": True, "transposeB": False}, None,
                 {"op": "matmul", "A": "b", "B": "a", "transposeA": True, "transposeB": False}, id="matmul"),
    pytest.param("batch_normalization", dict(zip(["input", "mean", "variance", "offset", "scale", "epsilon"],
                                                 "fabcde")), None,
                 {"op": "batch_normalization", **dict(zip(["input", "mean", "variance", "offset", "scale",
                                                           "epsilon"], "fabcde"))}, id="batch_normalization"),
    pytest.param("concat", {"values": ["c", "a", "c"], "axis": -1}, None,
                 {"op": "concat", "values": ["c", "a", "c"], "axis": -1}, id="concat"),
    *[pytest.param(op, {"input": "a", "axes": [2, 1], "keep_dims": True}, None,
                   {"op": op, "input": "a", "axes": [1, 2], "keep_dims": 0}, id=op) for op in REDUCTIONS],
    pytest.param("transpose", {"input": "a", "axes": [0, 3, 1, 2]}, None,
                 {"op": "transpose", "input": "a", "axes": [0, 3, 1, 2]}, id="transpose"),
    pytest.param("reshape", {"input": "a", "shape": [-1]}, None, {"op": "reshape", "input": "a",
                                                                   "shape": [1, 2, 2, 8]}, id="reshape"),
    pytest.param("softmax", {"x": "a", "axes": [-1]}, None, {"op": "softmax", "x": "a", "axes": [-1]},
                 id="softmax"),
    pytest.param("slice", {"input": "a", "axes": [1, 2], "begin": [0, 1], "end": [2, 3]}, None,
                 {"op": "slice", "input": "a", "axes": [1, 2], "begin": [0, 1], "end": [2, 3], "strides": [1, 1]},
                 id="slice"),
    pytest.param("pad", {"input": "a", "head": [0, 1], "tail": [1, 0], "value": 0.5, "fusible": True}, None,
                 {"op": "pad", "input": "a", "head": [0, 1], "tail": [1, 0], "value": 0.5}, id="pad"),
]


def plain(value):
    return value.tolist() if isinstance(value, np.ndarray) else value


@pytest.mark.parametrize("op, record, tensors, expected", CASES)
def test_model_reader_finds_what_was_written(tmp_path, op, record, tensors, expected):
    shape_of = producer_shapes(op, record, SHAPE)
    nodes = [(name, {"op": "external", "output_shape": shape_of(name)}) for name in PRODUCERS]
    nodes.append(("n", {"op": op, "output_shape": [1, 2, 2, 8], **record}))
    path = tmp_path / "one.kfm"
    path.write_bytes(export(graph_of(nodes), PRODUCERS, ["n"], tensors))
    read = KFMImporter(str(path)).run().nodes["n"]
    assert {key: plain(read[key]) for key in expected} == expected
    assert read["output_shape"] == [1, 2, 2, 8]
