"""Operation importers on hand-written graph files, after the channels-last pass."""
import numpy as np
import pytest

import convert
from kfm_eval import evaluate
from nnef_graphs import imported, write_graph
from zorvane_kfm.model_writer import ZorvaneExporter

X4 = "x = external(shape = [1, 4, 6, 6]);\n"

CASES = [
    # element-wise
    ("add literal", X4 + "y = add(x, 1.0);", "y",
     {"op": "add", "x": "x", "y": "y_y", "output_shape": [1, 6, 6, 4]}),
    ("add_n", X4 + "y = add_n([x, x, x]);", "y",
     {"op": "add_n", "values": ["x", "x", "x"], "output_shape": [1, 6, 6, 4]}),
    ("leaky_relu", X4 + "y = leaky_relu(x, alpha = 0.25);", "y",
     {"op": "leaky_relu", "x": "x", "alpha": 0.25, "output_shape": [1, 6, 6, 4]}),
    ("prelu", X4 + "a = variable(shape = [1, 4], label = 'a');\ny = prelu(x, a);", "y",
     {"op": "prelu", "x": "x", "scales": "a"}),
    ("clamp relu6", X4 + "y = clamp(x, 0.0, 6.0);", "y", {"op": "relu6", "x": "x"}),
    ("clamp other", X4 + "y = clamp(x, -1.0, 1.0);", "y", {"op": "max", "x": "y_min", "y": "y_a"}),
    # windows
    ("conv auto pad", "x = external(shape = [1, 3, 9, 9]);\nf = variable(shape = [8, 3, 3, 3], label = 'f');\n"
     "y = conv(x, f, 0.0, stride = [2, 2]);", "y",
     {"op": "conv", "bias": 0.0, "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "groups": 1,
      "output_shape": [1, 5, 5, 8]}),
    ("conv depthwise", X4 + "f = variable(shape = [4, 1, 3, 3], label = 'f');\n"
     "y = conv(x, f, 0.0, padding = [(1, 1), (1, 1)], groups = 0);", "y",
     {"op": "conv", "groups": 4, "output_shape": [1, 6, 6, 4]}),
    ("conv dilated", X4 + "f = variable(shape = [2, 4, 3, 3], label = 'f');\ny = conv(x, f, 0.0, dilation = [2, 2]);",
     "y", {"dilation": [1, 1], "head": [0, 2, 2, 0], "tail": [0, 2, 2, 0], "output_shape": [1, 6, 6, 2]}),
    ("dilated filter", X4 + "f = variable(shape = [2, 4, 3, 3], label = 'f');\ny = conv(x, f, 0.0, dilation = [2, 2]);",
     "f", {"shape": [5, 5, 4, 2], "output_shape": [5, 5, 4, 2]}),
    ("box", X4 + "y = box(x, size = [1, 1, 3, 3], normalize = true, padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);",
     "y", {"op": "conv", "filter": "y_filter", "groups": 4, "output_shape": [1, 6, 6, 4]}),
    ("box strided over every dimension", X4 + "y = box(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], "
     "dilation = [1, 1, 1, 1]);", "y", {"op": "conv", "groups": 4, "output_shape": [1, 3, 3, 4]}),
    ("max_pool", X4 + "y = max_pool(x, size = [1, 1, 3, 3], stride = [1, 1, 2, 2], border = 'ignore');", "y",
     {"op": "max_pool", "size": [1, 3, 3, 1], "stride": [1, 2, 2, 1], "head": [0, 0, 0, 0],
      "tail": [0, 1, 1, 0], "output_shape": [1, 3, 3, 4]}),
    ("avg_pool counting the border", X4 + "y = avg_pool(x, size = [1, 1, 3, 3], border = 'constant', "
     "padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);", "y_pad",
     {"op": "pad", "head": [0, 1, 1, 0], "tail": [0, 1, 1, 0], "output_shape": [1, 8, 8, 4]}),
    ("separable_conv", X4 + "p = variable(shape = [4, 1, 3, 3], label = 'p');\n"
     "q = variable(shape = [8, 4, 1, 1], label = 'q');\ny = separable_conv(x, p, q, stride = [2, 2]);", "y",
     {"op": "separable_conv", "stride": [2, 2], "output_shape": [1, 3, 3, 8]}),
    # shaping
    ("reduce", X4 + "y = mean_reduce(x, axes = [2, 3]);", "y",
     {"op": "mean_reduce", "axes": [1, 2], "output_shape": [1, 1, 1, 4]}),
    ("normalized sum", X4 + "y = sum_reduce(x, axes = [1], normalize = true);", "y",
     {"op": "mean_reduce", "axes": [3]}),
    ("squeeze", "x = external(shape = [1, 3, 1, 5]);\ny = squeeze(x, axes = [0, 2]);", "y",
     {"op": "reshape", "shape": [3, 5], "maintain_format": False}),
    ("unsqueeze", "x = external(shape = [3, 4]);\ny = unsqueeze(x, axes = [0, 2]);", "y_nchw",
     {"op": "reshape", "input": "x", "shape": [1, 3, 1, 4], "output_shape": [1, 3, 1, 4]}),
    ("unsqueeze turned channels-last", "x = external(shape = [3, 4]);\ny = unsqueeze(x, axes = [0, 2]);", "y",
     {"op": "transpose", "input": "y_nchw", "axes": [0, 2, 3, 1], "output_shape": [1, 1, 4, 3]}),
    ("reshape regrouping rows keeps its order", X4 + "y = reshape(x, shape = [1, 4, 3, 12]);", "y",
     {"op": "reshape", "input": "x", "shape": [1, 3, 12, 4], "output_shape": [1, 3, 12, 4]}),
    ("reshape regrouping channels", X4 + "y = reshape(x, shape = [1, 2, 12, 6]);", "y_nchw",
     {"op": "reshape", "input": "y_tr", "shape": [1, 2, 12, 6], "output_shape": [1, 2, 12, 6]}),
    ("reshape to one pixel keeps its order", X4 + "y = reshape(x, shape = [1, 144, 1, 1]);", "y",
     {"op": "reshape", "input": "y_tr", "shape": [1, 1, 1, 144]}),
    ("unsqueeze to one pixel", "x = external(shape = [1, 16]);\ny = unsqueeze(x, axes = [2, 3]);", "y",
     {"op": "reshape", "input": "x", "shape": [1, 1, 1, 16], "output_shape": [1, 1, 1, 16]}),
    ("transpose", "x = external(shape = [2, 5]);\ny = transpose(x, axes = [1, 0]);", "y",
     {"op": "transpose", "axes": [1, 0], "output_shape": [5, 2]}),
    ("pad", X4 + "y = pad(x, padding = [(0, 0), (0, 0), (1, 1), (2, 0)]);", "y",
     {"op": "pad", "head": [0, 1, 2, 0], "tail": [0, 1, 0, 0], "value": 0.0, "output_shape": [1, 8, 8, 4]}),
    ("slice", X4 + "y = slice(x, axes = [1, 3], begin = [1, -2], end = [3, 0]);", "y",
     {"op": "slice", "axes": [2, 3], "begin": [4, 1], "end": [6, 3], "output_shape": [1, 6, 2, 2]}),
    ("split", "x = external(shape = [12, 2]);\n[a, b, c] = split(x, axis = 0, ratios = [1, 2, 3]);", "c",
     {"op": "slice", "axes": [0, 1], "begin": [6, 0], "end": [12, 2], "output_shape": [6, 2]}),
    ("concat", X4 + "y = concat([x, x], axis = 1);", "y", {"op": "concat", "axis": 3, "output_shape": [1, 6, 6, 8]}),
    ("softmax", X4 + "y = softmax(x, axes = [1]);", "y", {"op": "softmax", "axes": [3]}),
    # dense and normalization
    ("linear without bias", "x = external(shape = [2, 6]);\nw = variable(shape = [3, 6], label = 'w');\n"
     "y = linear(x, w);", "y", {"op": "linear", "A": "x", "B": "w", "bias": "y_zq_linear_zeros_bias",
                                "output_shape": [2, 3]}),
    ("matmul constant transposed", "x = external(shape = [3, 5]);\nw = variable(shape = [7, 5], label = 'w');\n"
     "y = matmul(x, w, transposeB = true);", "y", {"op": "matmul", "transposeB": False, "output_shape": [3, 7]}),
    ("batch_normalization", X4 + "m = variable(shape = [1, 4], label = 'm');\n"
     "y = batch_normalization(x, m, m, 0.0, 1.0, epsilon = 0.001);", "y",
     {"op": "batch_normalization", "epsilon": "y_eps", "offset": "y_offset", "scale": "y_scale"}),
    ("constant", "x = external(shape = [1, 3]);\nc = constant(shape = [1, 3], value = [2.0]);\ny = mul(x, c);", "c",
     {"op": "constant", "shape": [3], "output_shape": [3]}),
]


@pytest.mark.parametrize("body, node, expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_handler_records(tmp_path, body, node, expected):
    graph = imported(tmp_path, body, outputs="y" if node in ("f", "y_pad", "y_nchw") else node)
    record = graph.nodes[node]
    assert {key: record[key] for key in expected} == expected
    assert "op" in record and "output_shape" in record


# A window of no entries, or of a negative count, is no layer any runtime computes; a box moving
# along the channels is no convolution of them.
BELOW_1 = " has a size below 1 (a window covers at least one entry of every dimension)"
WINDOW_REFUSALS = {
    "max_pool of an empty window": ("y = max_pool(x, size = [1, 1, 0, 3], border = 'ignore');",
                                    "max_pool y: its window [1, 1, 0, 3]" + BELOW_1),
    "avg_pool of a negative window": ("y = avg_pool(x, size = [1, 1, 3, -2], border = 'ignore');",
                                      "avg_pool y: its window [1, 1, 3, -2]" + BELOW_1),
    "box of a negative window": ("y = box(x, size = [1, 1, -1, 3]);", "box y: its window [1, 1, -1, 3]" + BELOW_1),
    "box of an empty window": ("y = box(x, size = [1, 1, 3, 0], normalize = true);",
                               "box y: its window [1, 1, 3, 0]" + BELOW_1),
    "box strided along the channels": ("y = box(x, size = [1, 1, 3, 3], stride = [1, 2, 1, 1]);",
                                       "box y: a window over dimensions [1] of its input is not supported (a box "
                                       "becomes a convolution over its last two dimensions)"),
}


@pytest.mark.parametrize("case", WINDOW_REFUSALS)
def test_windows_no_layer_computes_are_refused_naming_the_operation(tmp_path, capsys, case):
    body, line = WINDOW_REFUSALS[case]
    path = write_graph(tmp_path, X4 + body)
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line]
    assert not (tmp_path / "model.kfm").exists()


def test_box_filter_normalizes_every_channel(tmp_path):
    graph = imported(tmp_path, X4 + "y = box(x, size = [1, 1, 3, 3], normalize = true);")
    data = graph.nodes["y_filter"]["np_tensor"]
    assert data.shape == (3, 3, 4, 1)
    np.testing.assert_allclose(data, np.full((3, 3, 4, 1), 1 / 9, np.float32))


def test_filters_turn_channels_last_once_when_shared(tmp_path):
    graph = imported(tmp_path, X4 + "f = variable(shape = [4, 4, 3, 3], label = 'f');\n"
                                    "a = conv(x, f, 0.0);\nb = conv(a, f, 0.0);", outputs="b")
    assert graph.nodes["f"]["shape"] == [3, 3, 4, 4] and graph.nodes["f"]["np_tensor"].shape == (3, 3, 4, 4)


def test_binary_constant_data_follows_its_shape(tmp_path):
    graph = imported(tmp_path, "x = external(shape = [2, 4, 3, 3]);\n"
                               "c = variable(shape = [2, 4, 1, 1], label = 'c');\ny = mul(x, c);")
    node = graph.nodes["c"]
    assert node["output_shape"] == [2, 1, 1, 4] and list(node["np_tensor"].shape) == node["output_shape"]


def test_integer_variable_without_weights_has_its_shape(tmp_path):
    graph = imported(tmp_path, "x = external(shape = [4, 4]);\nw = variable<integer>(shape = [4, 4], label = 'w');",
                     outputs="w")
    assert graph.nodes["w"]["np_tensor"].shape == (4, 4) and graph.nodes["w"]["np_tensor"].dtype == np.int32


def test_folded_transpose_feeds_its_consumers(tmp_path):
    graph = imported(tmp_path, X4 + "t = transpose(x, axes = [0, 2, 3, 1]);\na = relu(t);\nb = concat([t, a], axis = 3);"
                                    "\ny = reshape(b, shape = [1, -1]);")
    assert "t" not in graph
    assert graph.nodes["a"]["x"] == "x" and graph.nodes["b"]["values"] == ["x", "a"]
    assert graph.nodes["b"]["axis"] == 3 and graph.nodes["y"]["input"] == "b"
    assert set(graph.in_edges("b")) == {("x", "b"), ("a", "b")}


@pytest.mark.parametrize("second_consumer", ["", "b = relu(t);\n"])
def test_conv_reads_past_a_transpose_to_channels_first(tmp_path, second_consumer):
    body = ("x = external(shape = [1, 6, 6, 4]);\nt = transpose(x, axes = [0, 3, 1, 2]);\n" + second_consumer +
            "f = variable(shape = [2, 4, 1, 1], label = 'f');\ny = conv(t, f, 0.0);")
    graph = imported(tmp_path, body, outputs="y, b" if second_consumer else "y", nnef_format="nhwc")
    assert graph.nodes["y"]["input"] == "x" and ("x", "y") in graph.edges
    assert graph.nodes["y"]["output_shape"] == [1, 6, 6, 2]
    assert "t" not in graph
    if second_consumer:
        assert graph.nodes["b"]["x"] == "x" and graph.nodes["b"]["output_shape"] == [1, 6, 6, 4]


def test_dilated_conv_computes_its_taps_once(tmp_path):
    # the filter holds the dilation spread out; a layer that also dilated would skip taps
    body = X4 + "f = variable(shape = [2, 4, 3, 3], label = 'f');\ny = conv(x, f, 0.0, dilation = [2, 2]);"
    graph = imported(tmp_path, body)
    spread = graph.nodes["f"]["np_tensor"]
    taps = spread[::2, ::2]
    assert not spread[1::2].any() and not spread[:, 1::2].any()
    x = np.random.default_rng(0).standard_normal((1, 6, 6, 4)).astype(np.float32)
    padded = np.pad(x, ((0, 0), (2, 2), (2, 2), (0, 0)))
    expected = sum(np.einsum("nhwc,co->nhwo", padded[:, 2 * a:2 * a + 6, 2 * b:2 * b + 6], taps[a, b])
                   for a in range(3) for b in range(3))
    kfm_bytes = ZorvaneExporter(convert.ExportGraph(graph, ["x"], ["y"]), name="dilated", mem_map=False).run()
    np.testing.assert_allclose(evaluate(kfm_bytes, {"x": x})["y"].reshape(expected.shape), expected, rtol=1e-4,
                               atol=1e-5)


@pytest.mark.parametrize("shared", [False, True])
def test_transposed_filter_folds_into_its_data(tmp_path, shared):
    body = (X4 + "w = variable(shape = [2, 3, 3, 4], label = 'w');\nf = transpose(w, axes = [0, 3, 1, 2]);\n"
            "y = conv(x, f, 0.0);" + ("\nz = relu(w);" if shared else ""))
    graph = imported(tmp_path, body, outputs="y, z" if shared else "y")
    assert graph.nodes["f"]["op"] == "constant" and graph.nodes["f"]["shape"] == [3, 3, 4, 2]
    assert ("w" in graph) == shared
    if shared:
        assert list(graph.successors("w")) == ["z"]


def test_shared_4d_variable_turns_once(tmp_path):
    graph = imported(tmp_path, X4 + "c = variable(shape = [1, 4, 6, 6], label = 'c');\na = concat([x, c], axis = 1);\n"
                                    "b = concat([c, x], axis = 1);\ny = add(a, b);")
    assert "c" not in graph and sorted(graph.successors("c_nhwc")) == ["a", "b"]
    turned = graph.nodes["c_nhwc"]
    assert turned["output_shape"] == [1, 6, 6, 4] and turned["np_tensor"].shape == (1, 6, 6, 4)


# NNEF spells a box's stride and dilation over every dimension of its input: the file slides the window
# over the last two alone, with those steps.
def test_a_strided_box_sums_the_windows_it_steps_over(tmp_path):
    graph = imported(tmp_path, X4 + "y = box(x, size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (0, 1), (0, 1)], "
                                    "stride = [1, 1, 2, 2], dilation = [1, 1, 1, 1]);")
    x = np.random.default_rng(1).standard_normal((1, 6, 6, 4)).astype(np.float32)
    padded = np.pad(x, ((0, 0), (0, 1), (0, 1), (0, 0)))
    expected = np.stack([np.stack([padded[:, 2 * i:2 * i + 3, 2 * j:2 * j + 3].sum(axis=(1, 2)) for j in range(3)],
                                  axis=1) for i in range(3)], axis=1)
    kfm_bytes = ZorvaneExporter(convert.ExportGraph(graph, ["x"], ["y"]), name="box", mem_map=False).run()
    np.testing.assert_allclose(evaluate(kfm_bytes, {"x": x})["y"].reshape(expected.shape), expected, rtol=1e-5,
                               atol=1e-5)
