"""The NumPy evaluator on layers the TFLite corpus does not reach, each written by the
exporter from a small graph and checked against the operation written out plainly."""

import networkx as nx
import numpy as np
import pytest

from convert import ExportGraph
from kfm_eval import evaluate
from zorvane_kfm.model_writer import ZorvaneExporter

RNG = np.random.default_rng(3)
X = RNG.standard_normal((1, 5, 5, 4)).astype(np.float32)
C = RNG.standard_normal(4).astype(np.float32)
POSITIVE = (np.abs(C) + 0.5).astype(np.float32)


def run(nodes, stored, feeds, output="y"):
    graph = nx.DiGraph()
    for name, record in nodes:
        graph.add_node(name, **record)
        for key in ("x", "y", "input", "filter", "bias", "A", "B", "scales", "mean", "variance", "offset", "scale",
                    "epsilon"):
            if isinstance(record.get(key), str):
                graph.add_edge(record[key], name)
        for producer in record.get("values", []):
            graph.add_edge(producer, name)
    inputs = [name for name, record in nodes if record["op"] == "external"]
    model = ZorvaneExporter(ExportGraph(graph, inputs, [output], stored), "eval", mem_map=False).run()
    return evaluate(model, feeds)[output]


def external(name="x", shape=X.shape):
    return (name, {"op": "external", "output_shape": list(shape)})


def constant(name, value):
    return (name, {"op": "constant", "output_shape": list(np.shape(value))})


def grouped_conv_reference(x, w, groups, pad):
    """Direct loops: w is [kh, kw, cout, cin / groups]."""
    x = np.pad(x, [(0, 0), (pad, pad), (pad, pad), (0, 0)])
    kh, kw, cout, per_in = w.shape
    per_out = cout // groups
    out = np.zeros((1, x.shape[1] - kh + 1, x.shape[2] - kw + 1, cout))
    for o in range(cout):
        g = o // per_out
        for i in range(out.shape[1]):
            for j in range(out.shape[2]):
                out[0, i, j, o] = np.sum(x[0, i:i + kh, j:j + kw, g * per_in:(g + 1) * per_in] * w[:, :, o, :])
    return out


def case_batch_normalization():
    stored = {"m": C, "v": POSITIVE, "o": C[::-1].copy(), "s": POSITIVE[::-1].copy(), "e": np.float32([1e-3])}
    nodes = [external(), *[constant(name, value) for name, value in stored.items()],
             ("y", {"op": "batch_normalization", "input": "x", "mean": "m", "variance": "v", "offset": "o",
                    "scale": "s", "epsilon": "e", "output_shape": list(X.shape)})]
    expected = (X - C) / np.sqrt(POSITIVE + 1e-3) * POSITIVE[::-1] + C[::-1]
    return nodes, stored, {"x": X}, expected


def case_matmul_transposed():
    a, b = RNG.standard_normal((3, 2)).astype(np.float32), RNG.standard_normal((4, 3)).astype(np.float32)
    nodes = [external("a", a.shape), constant("b", b),
             ("y", {"op": "matmul", "A": "a", "B": "b", "transposeA": "True", "transposeB": "True",
                    "output_shape": [2, 4]})]
    return nodes, {"b": b}, {"a": a}, a.T @ b.T


def case_grouped_conv():
    w = RNG.standard_normal((3, 3, 6, 2)).astype(np.float32)
    nodes = [external(), constant("w", w),
             ("y", {"op": "conv", "input": "x", "filter": "w", "dilation": [1, 1], "stride": [1, 1], "groups": 2,
                    "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "activation": "relu", "output_shape": [1, 5, 5, 6]})]
    return nodes, {"w": w}, {"x": X}, np.maximum(grouped_conv_reference(X, w, 2, 1), 0)


def case_depthwise_conv_with_multiplier():
    w = RNG.standard_normal((3, 3, 8, 1)).astype(np.float32)  # [kh, kw, cout, 1], two outputs per channel
    nodes = [external(), constant("w", w), constant("b", np.arange(8, dtype=np.float32)),
             ("y", {"op": "conv", "input": "x", "filter": "w", "bias": "b", "dilation": [1, 1], "stride": [1, 1],
                    "groups": 4, "output_shape": [1, 3, 3, 8]})]
    expected = grouped_conv_reference(X, w, 4, 0) + np.arange(8)
    return nodes, {"w": w, "b": np.arange(8, dtype=np.float32)}, {"x": X}, expected


def case_dense_and_linear():
    """Dense weights are [inputs, units], linear weights [units, inputs]."""
    a = RNG.standard_normal((3, 4)).astype(np.float32)
    stored = {"w": RNG.standard_normal((4, 5)).astype(np.float32), "b": np.arange(5, dtype=np.float32)}
    stored["wt"] = stored["w"].T.copy()
    nodes = [external("a", a.shape), *[constant(name, value) for name, value in stored.items()],
             ("d", {"op": "dense", "A": "a", "B": "w", "bias": "b", "output_shape": [3, 5]}),
             ("l", {"op": "linear", "A": "a", "B": "wt", "bias": "b", "output_shape": [3, 5]}),
             ("y", {"op": "add", "x": "d", "y": "l", "output_shape": [3, 5]})]
    return nodes, stored, {"a": a}, 2 * (a @ stored["w"] + stored["b"])


def case_elementwise_chain():
    stored = {"c": C}
    nodes = [external(), constant("c", C),
             ("p", {"op": "prelu", "x": "x", "scales": "c", "output_shape": list(X.shape)}),
             ("r", {"op": "rsqrt", "x": "p", "epsilon": 30, "output_shape": list(X.shape)}),
             ("s", {"op": "swish", "x": "r", "beta": 1.5, "hard": 0, "output_shape": list(X.shape)}),
             ("y", {"op": "add_n", "values": ["s", "x", "s"], "output_shape": list(X.shape)})]
    prelu = np.where(X >= 0, X, X * C)
    rsqrt = 1 / np.sqrt(prelu + 30)
    swish = rsqrt / (1 + np.exp(-1.5 * rsqrt))
    return nodes, stored, {"x": X}, 2 * swish + X


@pytest.mark.parametrize("op, reduce", [("sum_reduce", np.sum), ("min_reduce", np.min), ("max_reduce", np.max),
                                        ("mean_reduce", np.mean), ("prod_reduce", np.prod)])
def test_reductions(op, reduce):
    nodes = [external(), ("y", {"op": op, "input": "x", "axes": [2, 1], "output_shape": [1, 4]})]
    np.testing.assert_allclose(run(nodes, {}, {"x": X}), reduce(X, axis=(1, 2)), rtol=1e-6)


def test_softmax_over_the_written_axes():
    nodes = [external(), ("y", {"op": "softmax", "x": "x", "axes": [1], "output_shape": list(X.shape)})]
    expected = np.exp(X) / np.exp(X).sum(axis=1, keepdims=True)
    np.testing.assert_allclose(run(nodes, {}, {"x": X}), expected, rtol=1e-6)


def test_quantized_layers_round_to_their_grid_and_give_integers():
    q = np.array([[-128, -3, 0, 5, 127]], np.int8)
    quant = {"datatype": np.dtype("int8")}
    nodes = [("x", {"op": "external", "output_shape": [1, 5], "quant_scale": np.float32([0.5]),
                    "zero_point": np.int8([-3]), **quant}),
             ("y", {"op": "relu", "x": "x", "output_shape": [1, 5], "quant_scale": np.float32([0.25]),
                    "zero_point": np.int8([10]), **quant})]
    result = run(nodes, {}, {"x": q})
    assert result.dtype == np.int8
    np.testing.assert_array_equal(result, np.clip(np.maximum((q.astype(int) + 3) * 0.5, 0) / 0.25 + 10, -128, 127))


@pytest.mark.parametrize("case", [case_batch_normalization, case_matmul_transposed, case_grouped_conv,
                                  case_depthwise_conv_with_multiplier, case_dense_and_linear, case_elementwise_chain])
def test_layer_matches_its_plain_form(case):
    nodes, stored, feeds, expected = case()
    np.testing.assert_allclose(run(nodes, stored, feeds), expected, rtol=1e-5, atol=1e-5)
