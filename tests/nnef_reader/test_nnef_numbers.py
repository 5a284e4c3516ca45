"""Hand-written NNEF graphs whose operations move data between layouts (transposes, strided
slices, pads, matrix products, element-wise operands of the full shape) compute, once converted,
what NNEF defines; the references are NumPy on NNEF's own channels-first data."""
import itertools

import numpy as np
import pytest
from nnef.binary import write_tensor
from numpy.lib.stride_tricks import sliding_window_view

import convert
from convert import ExportGraph, import_model
from kfm_eval import evaluate
from nnef_graphs import write_graph
from zorvane.rt.errors import ShapePropagationError
from zorvane_kfm.model_writer import ZorvaneExporter

X = "x = external(shape = [1, 6, 7, 9]);\n"
F = "f = variable(shape = [4, 6, 3, 3], label = 'f');\nc = conv(x, f, 0.0);\n"


def conv(x, f):
    """NNEF conv with its automatic padding, stride 1, one group, odd window: NCHW data, OIHW filter."""
    kh, kw = f.shape[2:]
    x = np.pad(x, [(0, 0), (0, 0), (kh // 2, kh // 2), (kw // 2, kw // 2)])
    out = np.zeros((x.shape[0], f.shape[0], x.shape[2] - kh + 1, x.shape[3] - kw + 1))
    for i in range(kh):
        for j in range(kw):
            window = x[:, :, i:i + out.shape[2], j:j + out.shape[3]]
            out += np.einsum("nchw,oc->nohw", window, f[:, :, i, j])
    return out


def max_pool(x, k):
    n, c, h, w = x.shape
    return x[:, :, :h // k * k, :w // k * k].reshape(n, c, h // k, k, w // k, k).max(axis=(3, 5))


def signed_pad(x, pairs, value=0.0):
    """np.pad where a negative amount crops."""
    cut = tuple(slice(max(0, -before), extent - max(0, -after)) for extent, (before, after) in zip(x.shape, pairs))
    return np.pad(x[cut], [(max(0, before), max(0, after)) for before, after in pairs], constant_values=value)


T = np.transpose
CASES = {
    # transposes on channels-first data, after a conv and feeding one
    "transpose": (X + "y = transpose(x, axes = [0, 2, 1, 3]);", lambda x, v: T(x, (0, 2, 1, 3))),
    "identity transpose": (X + "t = transpose(x, axes = [0, 1, 2, 3]);\ny = relu(t);", lambda x, v: np.maximum(x, 0)),
    "conv then transpose": (X + F + "y = transpose(c, axes = [0, 2, 1, 3]);",
                            lambda x, v: T(conv(x, v["f"]), (0, 2, 1, 3))),
    "permute then reshape": (X + F + "t = transpose(c, axes = [0, 2, 1, 3]);\ny = reshape(t, shape = [1, 7, -1]);",
                             lambda x, v: T(conv(x, v["f"]), (0, 2, 1, 3)).reshape(1, 7, -1)),
    # a reshape of the dimensions from axis_start, axis_count of them; a 0 copies its size in that span
    "reshape of a span to -1": (X + "y = reshape(x, shape = [-1], axis_start = 2, axis_count = 2);",
                                lambda x, v: x.reshape(1, 6, 63)),
    "reshape of a span to its count": (X + "y = reshape(x, shape = [42], axis_start = 1, axis_count = 2);",
                                       lambda x, v: x.reshape(1, 42, 9)),
    "reshape of the tail with a 0": (X + "y = reshape(x, shape = [0, -1], axis_start = 1);",
                                     lambda x, v: x.reshape(1, 6, 63)),
    "channels-last then reshape": (X + F + "t = transpose(c, axes = [0, 2, 3, 1]);\n"
                                   "y = reshape(t, shape = [1, -1, 4]);",
                                   lambda x, v: T(conv(x, v["f"]), (0, 2, 3, 1)).reshape(1, -1, 4)),
    "permute then conv": (X + "g = variable(shape = [4, 9, 3, 3], label = 'g');\n"
                          "t = transpose(x, axes = [0, 3, 1, 2]);\ny = conv(t, g, 0.0);",
                          lambda x, v: conv(T(x, (0, 3, 1, 2)), v["g"])),
    "channels-last then conv": (X + "g = variable(shape = [4, 7, 1, 1], label = 'g');\n"
                                "t = transpose(x, axes = [0, 2, 3, 1]);\ny = conv(t, g, 0.0);",
                                lambda x, v: conv(T(x, (0, 2, 3, 1)), v["g"])),
    "channels-last, relu, back": (X + "t = transpose(x, axes = [0, 2, 3, 1]);\nr = relu(t);\n"
                                  "y = transpose(r, axes = [0, 3, 1, 2]);",
                                  lambda x, v: np.maximum(x, 0)),
    "max_pool over a zero border": (X + "a = abs(x);\nn = neg(a);\n"
                                    "y = max_pool(n, size = [1, 1, 3, 3], stride = [1, 1, 1, 1], "
                                    "padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = 'constant');",
                                    lambda x, v: window(-np.abs(x), "max", (1, 1, 3, 3), (1, 1, 1, 1),
                                                        [(0, 0), (0, 0), (1, 1), (1, 1)])),
    # uneven padding lands on the axis it pads
    "avg_pool over an uneven zero border": (X + "y = avg_pool(x, size = [1, 1, 3, 2], stride = [1, 1, 2, 1], "
                                            "padding = [(0, 0), (0, 0), (2, 1), (0, 1)], border = 'constant');",
                                            lambda x, v: window(x, "avg", (1, 1, 3, 2), (1, 1, 2, 1),
                                                                [(0, 0), (0, 0), (2, 1), (0, 1)])),
    "avg_pool ignoring an uneven border": (X + "y = avg_pool(x, size = [1, 1, 3, 3], "
                                           "padding = [(0, 0), (0, 0), (2, 1), (1, 0)], border = 'ignore');",
                                           lambda x, v: window(x, "avg", (1, 1, 3, 3), (1, 1, 1, 1),
                                                               [(0, 0), (0, 0), (2, 1), (1, 0)], "ignore")),
    "max_pool ignoring an uneven border": (X + "y = max_pool(x, size = [1, 1, 2, 3], stride = [1, 1, 2, 2], "
                                           "padding = [(0, 0), (0, 0), (0, 1), (2, 1)], border = 'ignore');",
                                           lambda x, v: window(x, "max", (1, 1, 2, 3), (1, 1, 2, 2),
                                                               [(0, 0), (0, 0), (0, 1), (2, 1)], "ignore")),
    "channels-last then pooled": (X + "t = transpose(x, axes = [0, 2, 3, 1]);\n"
                                  "y = max_pool(t, size = [1, 1, 2, 2], stride = [1, 1, 2, 2], "
                                  "padding = [(0, 0), (0, 0), (0, 0), (0, 0)]);",
                                  lambda x, v: max_pool(T(x, (0, 2, 3, 1)), 2)),
    "concat of transposed branches": (X + "a = transpose(x, axes = [0, 1, 3, 2]);\nr = relu(x);\n"
                                      "b = transpose(r, axes = [0, 1, 3, 2]);\ny = concat([a, b], axis = 1);",
                                      lambda x, v: np.concatenate([T(x, (0, 1, 3, 2)),
                                                                   T(np.maximum(x, 0), (0, 1, 3, 2))], 1)),
    "channels-last beside channels-first": (X + "t = transpose(x, axes = [0, 2, 3, 1]);\n"
                                            "u = transpose(x, axes = [0, 2, 3, 1]);\nr = relu(u);\n"
                                            "s = transpose(r, axes = [0, 3, 1, 2]);\n"
                                            "q = transpose(t, axes = [0, 3, 1, 2]);\ny = add(q, s);",
                                            lambda x, v: x + np.maximum(x, 0)),
    # a transpose to channels-last kept as the output, or a pool over channels and rows, is handed over in
    # NNEF's order (the reference turns it back to channels-first, as the test turns every 4-D reference
    # channels-last)
    "channels-last output past an identity": (X + F + "i = transpose(c, axes = [0, 1, 2, 3]);\nr = relu(i);\n"
                                              "y = transpose(i, axes = [0, 2, 3, 1]);",
                                              lambda x, v: T(T(conv(x, v["f"]), (0, 2, 3, 1)), (0, 3, 1, 2))),
    "channels-last output of a model input": (X + "y = transpose(x, axes = [0, 2, 3, 1]);",
                                              lambda x, v: x),
    "pooled over channels and rows": (X + "y = max_pool(x, size = [1, 2, 2, 1], stride = [1, 2, 2, 1], "
                                      "padding = [(0, 0), (0, 0), (0, 0), (0, 0)]);",
                                      lambda x, v: T(x[:, :, :6].reshape(1, 3, 2, 3, 2, 9).max(axis=(2, 4)),
                                                     (0, 3, 1, 2))),
    # strided and clamped slices
    "slice with stride": (X + "y = slice(x, axes = [2], begin = [1], end = [-1], stride = [2]);",
                          lambda x, v: x[:, :, 1:-1:2]),
    "slice to the end": (X + "y = slice(x, axes = [1, 3], begin = [1, 2], end = [2147483647, 2147483647]);",
                         lambda x, v: x[:, 1:, :, 2:]),
    "slice of a conv with strides": (X + F + "y = slice(c, axes = [1, 2, 3], begin = [1, 0, 1], end = [4, 7, 8], "
                                     "stride = [2, 3, 2]);",
                                     lambda x, v: conv(x, v["f"])[:, 1:4:2, 0:7:3, 1:8:2]),
    "slice backwards": (X + "y = slice(x, axes = [3], begin = [-1], end = [-2147483647], stride = [-1]);",
                        lambda x, v: x[:, :, :, ::-1]),
    "slice with strides past the extent": (X + "y = slice(x, axes = [2, 3], begin = [1, -1], end = [7, 0], "
                                           "stride = [2147483647, -2147483647]);",
                                           lambda x, v: x[:, :, 1::2147483647, -1:0:-2147483647]),
    "slice of 3-D data": ("x = external(shape = [1, 7, 9]);\n"
                          "y = slice(x, axes = [1, 2], begin = [1, 2], end = [5, 6], stride = [1, 2]);",
                          lambda x, v: x[:, 1:5, 2:6:2]),
    # element-wise operands of the full shape
    "pow of a full-shape variable": (X + "v = variable(shape = [1, 6, 7, 9], label = 'v');\na = abs(x);\n"
                                     "y = pow(a, v);", lambda x, v: np.abs(x) ** v["v"]),
    # batched matrix products
    "matmul of an unsqueezed variable": (X + "w = variable(shape = [4, 7], label = 'w');\n"
                                         "u = unsqueeze(w, axes = [0, 1]);\ny = matmul(u, x);",
                                         lambda x, v: v["w"][None, None] @ x),
    "matmul transposed after a conv": (X + F + "y = matmul(c, c, transposeB = true);",
                                       lambda x, v: conv(x, v["f"]) @ np.swapaxes(conv(x, v["f"]), -1, -2)),
    "matmul of 3-D data": ("x = external(shape = [2, 3, 5]);\nw = variable(shape = [2, 5, 4], label = 'w');\n"
                           "y = matmul(x, w);", lambda x, v: x @ v["w"]),
    # filters stored in another order (nnef-tools writes TFLite's [out, h, w, in] so)
    "conv of a transposed filter": (X + "w = variable(shape = [4, 3, 3, 6], label = 'w');\n"
                                    "f = transpose(w, axes = [0, 3, 1, 2]);\ny = conv(x, f, 0.0);",
                                    lambda x, v: conv(x, T(v["w"], (0, 3, 1, 2)))),
    "convs of one variable transposed twice": (X + "w = variable(shape = [6, 3, 3, 6], label = 'w');\n"
                                               "f = transpose(w, axes = [0, 3, 1, 2]);\nc = conv(x, f, 0.0);\n"
                                               "g = transpose(w, axes = [0, 3, 1, 2]);\ny = conv(c, g, 0.0);",
                                               lambda x, v: conv(conv(x, T(v["w"], (0, 3, 1, 2))),
                                                                 T(v["w"], (0, 3, 1, 2)))),
    # [1, N] variables read where their rank counts
    "linear with one output unit": ("x = external(shape = [2, 16]);\nf = variable(shape = [1, 16], label = 'f');\n"
                                    "b = variable(shape = [1, 1], label = 'b');\ny = linear(x, f, b);",
                                    lambda x, v: x @ v["f"].T + v["b"]),
    "concat of a [1, N] variable": ("x = external(shape = [1, 5]);\nc = variable(shape = [1, 3], label = 'c');\n"
                                    "y = concat([x, c], axis = 1);", lambda x, v: np.concatenate([x, v["c"]], 1)),
    "matmul of a [1, N] variable": ("x = external(shape = [3, 2]);\nc = variable(shape = [1, 3], label = 'c');\n"
                                    "y = matmul(c, x);", lambda x, v: v["c"] @ x),
    "sum of two [1, N] variables": ("x = external(shape = [1, 3]);\nc = variable(shape = [1, 3], label = 'c');\n"
                                    "d = variable(shape = [1, 3], label = 'd');\ns = add(c, d);\ny = mul(x, s);",
                                    lambda x, v: x * (v["c"] + v["d"])),
    # 4-D variables read beside data in the other layout
    "concat of a 4-D variable": ("x = external(shape = [1, 3, 3, 3]);\n"
                                 "c = variable(shape = [1, 3, 3, 3], label = 'c');\ny = concat([x, c], axis = 1);",
                                 lambda x, v: np.concatenate([x, v["c"]], 1)),
    "slice of a 4-D variable": (X + "c = variable(shape = [1, 6, 8, 9], label = 'c');\n"
                                "s = slice(c, axes = [2], begin = [1], end = [8]);\ny = add(x, s);",
                                lambda x, v: x + v["c"][:, :, 1:]),
    "pad of a 4-D variable": (X + "c = variable(shape = [1, 6, 6, 9], label = 'c');\n"
                              "p = pad(c, padding = [(0, 0), (0, 0), (1, 0), (0, 0)]);\ny = sub(x, p);",
                              lambda x, v: x - np.pad(v["c"], [(0, 0), (0, 0), (1, 0), (0, 0)])),
    "prelu with 4-D slopes": (X + "a = variable(shape = [1, 6, 1, 1], label = 'a');\ny = prelu(x, a);",
                              lambda x, v: np.where(x >= 0, x, x * v["a"])),
    "max_pool of a 4-D variable": (X + "c = variable(shape = [1, 6, 14, 18], label = 'c');\n"
                                   "p = max_pool(c, size = [1, 1, 2, 2], stride = [1, 1, 2, 2]);\ny = add(x, p);",
                                   lambda x, v: x + max_pool(v["c"], 2)),
    "conv of a 4-D variable": (X + "c = variable(shape = [1, 6, 7, 9], label = 'c');\n"
                               "f = variable(shape = [4, 6, 3, 3], label = 'f');\nk = conv(c, f, 0.0);\n"
                               "y = concat([k, x], axis = 1);",
                               lambda x, v: np.concatenate([conv(v["c"], v["f"]), x], 1)),
    "4-D variable read by two concats": (X + "c = variable(shape = [1, 6, 7, 9], label = 'c');\n"
                                         "a = concat([x, c], axis = 1);\nb = concat([c, x], axis = 1);\ny = sub(a, b);",
                                         lambda x, v: np.concatenate([x, v["c"]], 1) - np.concatenate([v["c"], x], 1)),
    "4-D variable read by a concat and a reshape": (X + "c = variable(shape = [1, 6, 7, 9], label = 'c');\n"
                                                    "a = concat([x, c], axis = 1);\n"
                                                    "k = reshape(c, shape = [1, 6, 63]);\n"
                                                    "z = reshape(k, shape = [1, 6, 7, 9]);\n"
                                                    "y = concat([a, z], axis = 1);",
                                                    lambda x, v: np.concatenate([x, v["c"], v["c"]], 1)),
    # pads
    "pad that crops and pads": (X + "y = pad(x, padding = [(0, 0), (-1, 2), (-2, 1), (1, -3)], value = 0.5);",
                                lambda x, v: signed_pad(x, [(0, 0), (-1, 2), (-2, 1), (1, -3)], 0.5)),
    "pad that only crops": (X + "y = pad(x, padding = [(0, 0), (0, 0), (-1, -2), (0, -3)]);",
                            lambda x, v: x[:, :, 1:-2, :-3]),
    "pad that crops a conv behind a transpose": (X + F + "t = transpose(c, axes = [0, 2, 3, 1]);\n"
                                                 "p = pad(t, padding = [(0, 0), (-1, 1), (0, 0), (2, -1)]);\n"
                                                 "y = transpose(p, axes = [0, 3, 1, 2]);",
                                                 lambda x, v: T(signed_pad(T(conv(x, v["f"]), (0, 2, 3, 1)),
                                                                           [(0, 0), (-1, 1), (0, 0), (2, -1)]),
                                                                (0, 3, 1, 2))),
    "pad of 3-D data": ("x = external(shape = [1, 7, 9]);\n"
                        "y = pad(x, padding = [(0, 0), (1, 2), (3, 0)], value = 0.5);",
                        lambda x, v: np.pad(x, [(0, 0), (1, 2), (3, 0)], constant_values=0.5)),
}


def variables(body):
    """label -> shape of every variable in the graph text."""
    found = {}
    for line in body.splitlines():
        if "variable(" in line:
            shape = line.split("shape = ")[1].split("]")[0] + "]"
            label = line.split("label = '")[1].split("'")[0]
            found[label] = eval(shape)  # noqa: S307 - the test's own text
    return found


def write_model(folder, body, rng, inputs="x", outputs="y"):
    model = folder / "model.nnef"
    model.mkdir()
    write_graph(model, body, inputs, outputs)
    values = {}
    for label, shape in variables(body).items():
        values[label] = (rng.random(shape) + 0.5).astype(np.float32)
        with open(model / (label + ".dat"), "wb") as file:
            write_tensor(file, values[label])
    return model, values


def channels_last(array):
    return np.transpose(array, (0, 2, 3, 1)) if array.ndim == 4 else array


def converted(path, nnef_format="nchw"):
    graph, inputs, outputs = import_model(str(path), nnef_format=nnef_format)
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()


def run_case(folder, name, body, nnef_format="nchw"):
    """Writes the graph `body` with seeded variables, converts it and runs it on a seeded x:
    (the model folder, its variables, x in NNEF's order, the converted model's y)."""
    rng = np.random.default_rng(sum(map(ord, name)))
    path, values = write_model(folder, body, rng)
    shape = eval(body.split("external(shape = ")[1].split(")")[0])  # noqa: S307 - the test's own text
    x = (rng.random(shape) - 0.5).astype(np.float32)
    result = evaluate(converted(path, nnef_format), {"x": channels_last(x) if nnef_format == "nchw" else x})["y"]
    return path, values, x, result


@pytest.mark.parametrize("name", sorted(CASES))
def test_converted_graph_computes_nnef_numbers(tmp_path, name):
    body, reference = CASES[name]
    _, values, x, result = run_case(tmp_path, name, body)
    expected = channels_last(reference(x.astype(np.float64), values))
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("body, line", [
    (X + "y = max_pool(x, size = [1, 1, 3, 3], dilation = [1, 1, 2, 2]);",
     "Cannot convert: max_pool y: dilated pooling is not supported"),
    (X + "y = avg_pool(x, size = [1, 1, 2, 2], dilation = [1, 1, 1, 2], border = 'ignore');",
     "Cannot convert: avg_pool y: dilated pooling is not supported"),
], ids=["max_pool", "avg_pool"])
def test_dilated_pooling_is_refused_by_name(tmp_path, capsys, body, line):
    path = write_graph(tmp_path, body)
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [line]
    assert not (tmp_path / "model.kfm").exists()


def test_batch_normalization_of_5d_data_is_refused_by_name(tmp_path, capsys):
    path = write_graph(tmp_path, "x = external(shape = [1, 5, 2, 3, 4]);\n"
                                 "y = batch_normalization(x, 0.0, 1.0, 0.0, 1.0, epsilon = 0.001);")
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: batch_normalization y: normalising 5-D data is not supported (the layer reads "
        "its channels along the last axis of 2-D to 4-D data)"]
    assert not (tmp_path / "model.kfm").exists()


@pytest.mark.parametrize("body, inputs, line", [
    (X + "w = external(shape = [4, 3, 3, 6]);\nf = transpose(w, axes = [0, 3, 1, 2]);\ny = conv(x, f, 0.0);", "x, w",
     "Cannot convert: conv y: its filter f is a transpose of w (external), which is not stored data"),
    (X + "w = variable(shape = [4, 6, 3, 3], label = 'w');\nf = relu(w);\ny = conv(x, f, 0.0);", "x",
     "Cannot convert: conv y: its filter f (relu) is not stored data"),
    (X + "f = external(shape = [4, 6, 3, 3]);\ny = conv(x, f, 0.0);", "x, f",
     "Cannot convert: conv y: its filter f (external) is not stored data"),
], ids=["transpose of an input", "computed", "model input"])
def test_conv_filter_that_is_not_stored_data_is_refused_by_name(tmp_path, capsys, body, inputs, line):
    path = write_graph(tmp_path, body, inputs=inputs)
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [line]
    assert not (tmp_path / "model.kfm").exists()


@pytest.mark.parametrize("filter_shape, groups", [([6, 3, 3, 3], 2), ([12, 1, 3, 3], 0), ([12, 1, 3, 3], 6)],
                         ids=["two groups", "two outputs a channel, groups 0", "two outputs a channel, groups 6"])
def test_grouped_conv_that_is_not_depthwise_is_refused_by_name(tmp_path, capsys, filter_shape, groups):
    path = write_graph(tmp_path, X + "f = variable(shape = %s, label = 'f');\ny = conv(x, f, 0.0, groups = %d);"
                       % (filter_shape, groups))
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: Zorvane does not support grouped convolutions that are not depthwise. "
        "(at node y (conv))"]
    assert not (tmp_path / "model.kfm").exists()


def window(x, kind, size, stride, padding, border="constant"):
    """NNEF max_pool, avg_pool or box (a sum) over every dimension, with explicit padding."""
    def views(a, fill):
        return sliding_window_view(np.pad(a, padding, constant_values=fill), size)[
            tuple(slice(None, None, step) for step in stride)]
    cells = tuple(range(4, 8))
    if kind == "max":
        return views(x, -np.inf if border == "ignore" else 0.0).max(axis=cells)
    sums = views(x, 0.0).sum(axis=cells)
    if kind == "sum":
        return sums
    if border == "ignore":  # the average counts only the cells inside the input
        return sums / views(np.ones_like(x), 0.0).sum(axis=cells)
    return sums / np.prod(size)


# nnef-tools writes TensorFlow-style graphs so: channels-last data between transposes, filters [out, h, w, in]
TF = ("x = external(shape = [1, 8, 10, 6]);\nw = variable(shape = [4, 3, 3, 6], label = 'w');\n"
      "f = transpose(w, axes = [0, 3, 1, 2]);\ni = transpose(x, axes = [0, 3, 1, 2]);\nc = conv(i, f, 0.0);\n"
      "t = transpose(c, axes = [0, 2, 3, 1]);\n")
NO_PAD = [(0, 0)] * 4
SPATIAL_PAD = [(0, 0), (1, 1), (1, 1), (0, 0)]


def tf_conv(x, v):
    return T(conv(T(x, (0, 3, 1, 2)), T(v["w"], (0, 3, 1, 2))), (0, 2, 3, 1))


def depthwise(x, f):
    return np.concatenate([conv(x[:, [c]], f[[c]]) for c in range(x.shape[1])], axis=1)


# windows over dimensions 1 and 2 of the channels-last data t (as TensorFlow pools them); a box and a
# depthwise conv over dimensions 2 and 3
WINDOWS = {
    "max_pool": ("p = max_pool(t, size = [1, 2, 2, 1], stride = [1, 2, 2, 1]);",
                 lambda t, v: window(t, "max", (1, 2, 2, 1), (1, 2, 2, 1), NO_PAD)),
    "avg_pool": ("p = avg_pool(t, size = [1, 2, 2, 1], stride = [1, 2, 2, 1]);",
                 lambda t, v: window(t, "avg", (1, 2, 2, 1), (1, 2, 2, 1), NO_PAD)),
    "max_pool, padded": ("p = max_pool(t, size = [1, 3, 3, 1], stride = [1, 2, 2, 1], "
                         "padding = [(0, 0), (1, 1), (1, 1), (0, 0)], border = 'ignore');",
                         lambda t, v: window(t, "max", (1, 3, 3, 1), (1, 2, 2, 1), SPATIAL_PAD, "ignore")),
    "avg_pool counting its padding": ("p = avg_pool(t, size = [1, 3, 3, 1], "
                                      "padding = [(0, 0), (1, 1), (1, 1), (0, 0)], border = 'constant');",
                                      lambda t, v: window(t, "avg", (1, 3, 3, 1), (1, 1, 1, 1), SPATIAL_PAD)),
    "avg_pool with automatic padding": ("p = avg_pool(t, size = [1, 3, 3, 1], stride = [1, 2, 2, 1], "
                                        "border = 'ignore');",
                                        lambda t, v: window(t, "avg", (1, 3, 3, 1), (1, 2, 2, 1),
                                                            [(0, 0), (0, 1), (0, 1), (0, 0)], "ignore")),
    "box over the last two dimensions": ("p = box(t, size = [1, 1, 3, 3], padding = [(0, 0), (0, 0), (1, 1), (1, 1)]);",
                                         lambda t, v: window(t, "sum", (1, 1, 3, 3), (1, 1, 1, 1),
                                                             [(0, 0), (0, 0), (1, 1), (1, 1)])),
    "depthwise conv": ("d = variable(shape = [8, 1, 3, 3], label = 'd');\np = conv(t, d, 0.0, groups = 0);",
                       lambda t, v: depthwise(t, v["d"])),
}


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
@pytest.mark.parametrize("name", sorted(WINDOWS))
def test_window_behind_a_transpose_to_channels_last(tmp_path, name, nnef_format):
    line, reference = WINDOWS[name]
    rng = np.random.default_rng(sum(map(ord, name)))
    path, values = write_model(tmp_path, TF + line + "\ny = transpose(p, axes = [0, 3, 1, 2]);", rng)
    x = (rng.random((1, 8, 10, 6)) - 0.5).astype(np.float32)
    result = evaluate(converted(path, nnef_format), {"x": channels_last(x) if nnef_format == "nchw" else x})["y"]
    # y is p turned channels-first, which the model hands over channels-last: p's own order
    expected = reference(tf_conv(x.astype(np.float64), values), values)
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)


@pytest.mark.parametrize("line, message", [
    ("y = max_pool(t, size = [1, 2, 1, 2], stride = [1, 2, 1, 2]);",
     "max_pool y: a window over dimensions [1, 3] of its input is not supported (the pooling layer slides over two "
     "spatial dimensions)"),
    ("y = box(t, size = [1, 2, 2, 1]);",
     "box y: a window over dimensions [1] of its input is not supported (a box becomes a convolution over its last "
     "two dimensions)"),
], ids=["max_pool", "box"])
def test_window_no_layer_slides_is_refused_by_name(tmp_path, capsys, line, message):
    path = write_graph(tmp_path, TF + line)
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]
    assert not (tmp_path / "model.kfm").exists()


# the convolution and pooling layers slide over the two spatial dimensions of 4-D data, a sample's pad covers them
D3, D5 = "x = external(shape = [1, 2, 8]);\n", "x = external(shape = [1, 2, 6, 6, 6]);\n"
POOL = "%s y: %s over %d-D data is not supported (the pooling layer slides over two dimensions of 4-D data)"
CONV_1D = ("conv y: a convolution of 3-D data (1 spatial dimension) is not supported (the convolution layer slides "
           "over two spatial dimensions)")


@pytest.mark.parametrize("body, message", [
    (D3 + "f = variable(shape = [4, 2, 3], label = 'f');\ny = conv(x, f);", CONV_1D),
    (D3 + "f = variable(shape = [4, 2, 3], label = 'f');\ny = conv(x, f, padding = [(1, 1)]);", CONV_1D),
    (D3 + "f = variable(shape = [4, 2, 3], label = 'f');\ny = conv(x, f, dilation = [2]);", CONV_1D),
    (D3 + "y = box(x, size = [1, 1, 3]);",
     "box y: a box over 3-D data is not supported (a box becomes a convolution over the last two dimensions of 4-D "
     "data)"),
    (D5 + "y = box(x, size = [1, 1, 1, 3, 3]);",
     "box y: a box over 5-D data is not supported (a box becomes a convolution over the last two dimensions of 4-D "
     "data)"),
    (D3 + "i = external<integer>(shape = [1, 2, 8]);\n"
          "y = sample(x, i, size = [1, 1, 3], padding = [(0, 0), (0, 0), (1, 1)]);",
     "sample y: a padded window over 3-D data is not supported (its pad covers dimensions 2 and 3 of 4-D data)"),
    (D3 + "y = max_pool(x, size = [1, 1, 3], padding = [(0, 0), (0, 0), (2, 1)], border = 'ignore');",
     POOL % ("max_pool", "a max_pool", 3)),
    (D3 + "y = avg_pool(x, size = [1, 2, 2], padding = [(0, 0), (1, 0), (2, 1)], border = 'ignore');",
     POOL % ("avg_pool", "an avg_pool", 3)),
    (D3 + "y = avg_pool(x, size = [1, 1, 2], stride = [1, 1, 2]);", POOL % ("avg_pool", "an avg_pool", 3)),
    ("x = external(shape = [4, 8]);\ny = max_pool(x, size = [1, 3], padding = [(0, 0), (1, 1)]);",
     POOL % ("max_pool", "a max_pool", 2)),
    ("x = external(shape = [4, 8]);\ny = avg_pool(x, size = [2, 2], stride = [2, 2]);",
     POOL % ("avg_pool", "an avg_pool", 2)),
    (D5 + "y = max_pool(x, size = [1, 1, 2, 2, 2], stride = [1, 1, 2, 2, 2]);", POOL % ("max_pool", "a max_pool", 5)),
    (D5 + "y = avg_pool(x, size = [1, 1, 1, 3, 3], padding = [(0, 0), (0, 0), (0, 0), (2, 1), (1, 0)], "
          "border = 'ignore');", POOL % ("avg_pool", "an avg_pool", 5)),
], ids=["conv", "conv, padded", "conv, dilated", "box of 3-D data", "box of 5-D data", "sample, padded",
        "max_pool of 3-D data, padded", "avg_pool of 3-D data, padded on two axes", "avg_pool of 3-D data",
        "max_pool of 2-D data, padded", "avg_pool of 2-D data", "max_pool of 5-D data",
        "avg_pool of 5-D data, padded"])
def test_window_over_other_than_two_spatial_dimensions_is_refused_by_name(tmp_path, capsys, body, message):
    path = write_graph(tmp_path, body, inputs="x, i" if "i = external" in body else "x")
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]
    assert not (tmp_path / "model.kfm").exists()


@pytest.mark.parametrize("padding, message", [
    ("[(0, 0), (0, 0), (-5, -4), (0, 0)]", "Node y: its pad crops 9 of dimension 2, which holds 7"),
    ("[(0, 0), (0, 0), (-7, 2), (0, 0)]", "Node y: its pad crops all 7 of dimension 2, so its output [1, 6, 2, 9] "
                                          "holds only the pad value and reads nothing of its input; such a pad does "
                                          "not convert"),
], ids=["more than the dimension", "all of a dimension"])
def test_pad_crop_no_slice_can_take_is_refused_by_name(tmp_path, capsys, padding, message):
    path = write_graph(tmp_path, X + "y = pad(x, padding = %s);" % padding)
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + message]
    assert not (tmp_path / "model.kfm").exists()


# operands of lower rank line up with the other from the first dimension, as NNEF broadcasts them
D = "x = external(shape = [1, 5, 4, 6]);\n"
BROADCASTS = {
    "mul of a [1, 5, 1] variable": (D + "w = variable(shape = [1, 5, 1], label = 'w');\ny = mul(x, w);",
                                    lambda x, v: x * v["w"][..., None]),
    "add of a [1, 5, 1] variable first": (D + "w = variable(shape = [1, 5, 1], label = 'w');\ny = add(w, x);",
                                          lambda x, v: v["w"][..., None] + x),
    "prelu with [1, 5, 1] slopes": (D + "w = variable(shape = [1, 5, 1], label = 'w');\ny = prelu(x, w);",
                                    lambda x, v: np.where(x >= 0, x, x * v["w"][..., None])),
    "mul of a [1, 5] variable": (D + "w = variable(shape = [1, 5], label = 'w');\ny = mul(x, w);",
                                 lambda x, v: x * v["w"][..., None, None]),
    "mul of a [5] variable": (D + "w = variable(shape = [5], label = 'w');\ny = mul(x, w);",
                              lambda x, v: x * v["w"][:, None, None, None]),
    "sub of a [2, 5] variable from 3-D data": ("x = external(shape = [2, 5, 6]);\n"
                                               "w = variable(shape = [2, 5], label = 'w');\ny = sub(x, w);",
                                               lambda x, v: x - v["w"][..., None]),
    "mul of a [1, 6] variable on 5-D data": ("x = external(shape = [1, 6, 3, 2, 4]);\n"
                                             "w = variable(shape = [1, 6], label = 'w');\ny = mul(x, w);",
                                             lambda x, v: x * v["w"][..., None, None, None]),
    "batch_normalization of 3-D data": ("x = external(shape = [2, 5, 6]);\n"
                                        "m = variable(shape = [1, 5], label = 'm');\n"
                                        "v = variable(shape = [1, 5], label = 'v');\n"
                                        "y = batch_normalization(x, m, v, 0.25, 2.0, epsilon = 0.001);",
                                        lambda x, v: (x - v["m"][..., None]) / np.sqrt(v["v"][..., None] + 0.001)
                                        * 2.0 + 0.25),
    # one variable read against 4-D and 2-D data; a [1, 5] tensor read against 4-D data
    "[1, 5] variable read at two ranks": (D + "w = variable(shape = [1, 5], label = 'w');\na = mul(x, w);\n"
                                          "s = slice(x, axes = [2, 3], begin = [0, 0], end = [1, 1]);\n"
                                          "q = reshape(s, shape = [1, 5]);\nb = add(q, w);\ny = add(a, b);",
                                          lambda x, v: x * v["w"][..., None, None]
                                          + (x[:, :, 0, 0] + v["w"])[..., None, None]),
    "add of a [1, 5] tensor": (D + "s = slice(x, axes = [2, 3], begin = [0, 0], end = [1, 1]);\n"
                               "q = reshape(s, shape = [1, 5]);\ny = add(x, q);",
                               lambda x, v: x + x[:, :, :1, :1]),
    # a literal first, a one-element tensor second: the result has the tensor's rank
    "literal times a [1, 1] tensor": ("x = external(shape = [1, 8]);\n"
                                      "m = slice(x, axes = [1], begin = [0], end = [1]);\ny = mul(2.0, m);",
                                      lambda x, v: 2.0 * x[:, :1]),
    "literal minus a [1, 1, 1, 1] mean": ("x = external(shape = [1, 3, 4, 5]);\n"
                                          "m = mean_reduce(x, axes = [1, 2, 3]);\ny = sub(1.5, m);",
                                          lambda x, v: 1.5 - x.mean(axis=(1, 2, 3), keepdims=True)),
}


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
@pytest.mark.parametrize("name", sorted(BROADCASTS))
def test_lower_rank_operand_broadcasts_as_nnef_does(tmp_path, name, nnef_format):
    body, reference = BROADCASTS[name]
    _, values, x, result = run_case(tmp_path, name, body, nnef_format)
    expected = reference(x.astype(np.float64), values)
    # under nhwc, data no layer needs channels-last stays in NNEF's order (the shapes tell the two apart)
    if nnef_format == "nchw" or result.shape != expected.shape:
        expected = channels_last(expected)
    assert result.shape == expected.shape
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)


# beside channels-last data the layers line a [1, C] operand up with the channels as NNEF does:
# the variable is stored as its C values, and data is read as it stands
S = "s = slice(x, axes = [2, 3], begin = [0, 0], end = [1, 1]);\nq = reshape(s, shape = [1, 5]);\n"
LINED_UP = [
    (D + "w = variable(shape = [1, 5], label = 'w');\ny = mul(x, w);",
     {"x": ("external", [1, 4, 6, 5]), "w": ("constant", [5]), "y": ("mul", [1, 4, 6, 5])}),
    (D + "w = variable(shape = [1, 5], label = 'w');\ny = add(w, x);",
     {"x": ("external", [1, 4, 6, 5]), "w": ("constant", [5]), "y": ("add", [1, 4, 6, 5])}),
    (D + S + "y = add(x, q);",
     {"x": ("external", [1, 4, 6, 5]), "s": ("slice", [1, 1, 1, 5]), "q": ("reshape", [1, 5]),
      "y": ("add", [1, 4, 6, 5])}),
]


@pytest.mark.parametrize("body, listing", LINED_UP, ids=["variable second", "variable first", "data"])
def test_channels_operand_beside_channels_last_data_keeps_its_shape(tmp_path, body, listing):
    path, values = write_model(tmp_path, body, np.random.default_rng(0))
    graph, _, _ = import_model(str(path), nnef_format="nchw")
    assert {name: (node["op"], list(node["output_shape"])) for name, node in graph.nodes(data=True)} == listing
    if "w" in values:
        np.testing.assert_array_equal(graph.nodes["w"]["np_tensor"], values["w"][0])


# a variable read by two operations that both need it widened, alike, is widened once under its own
# name: a [1, C] one beside data that stays in NNEF's order (behind a folded transpose under nchw, as
# fed under nhwc) as [1, C, 1, 1]; a [1, C, 1] one beside channels-last data as [1, 1, 1, C]
SHARED_VARIABLE = {
    "[1, 4] behind a transpose, nchw": ("nchw", D + "t = transpose(x, axes = [0, 2, 3, 1]);\n"
                                        "w = variable(shape = [1, 4], label = 'w');\na = add(t, w);\ny = mul(a, w);",
                                        lambda x, w: (T(x, (0, 2, 3, 1)) + w[..., None, None]) * w[..., None, None],
                                        [1, 4, 1, 1]),
    "[1, 5] as fed, nhwc": ("nhwc", D + "w = variable(shape = [1, 5], label = 'w');\na = add(x, w);\ny = mul(a, w);",
                            lambda x, w: (x + w[..., None, None]) * w[..., None, None], [1, 5, 1, 1]),
    "[1, 5, 1] channels-last, nchw": ("nchw", D + "w = variable(shape = [1, 5, 1], label = 'w');\na = mul(x, w);\n"
                                      "y = add(a, w);", lambda x, w: x * w[..., None] + w[..., None], [1, 1, 1, 5]),
}


@pytest.mark.parametrize("name", sorted(SHARED_VARIABLE))
def test_variable_every_reader_widens_alike_keeps_its_name(tmp_path, name):
    nnef_format, body, reference, shape = SHARED_VARIABLE[name]
    path, values, x, result = run_case(tmp_path, name, body, nnef_format)
    expected = reference(x.astype(np.float64), values["w"])
    # y behind the folded transpose is already in the order the converted model holds
    if result.shape != expected.shape:
        expected = channels_last(expected)
    np.testing.assert_allclose(result, expected, rtol=1e-5, atol=1e-5)
    graph, _, _ = import_model(str(path), nnef_format=nnef_format)
    constants = {node: record["output_shape"] for node, record in graph.nodes(data=True) if record["op"] == "constant"}
    assert constants == {"w": shape}
    assert [graph.nodes[reader]["y"] for reader in ("a", "y")] == ["w", "w"]


# a [1, 5, 4] operand read by two operations of other ranks, each lining it up from the first dimension: the
# readers that need it in another shape or layout than the first read copies, each holding w's values in the
# order of its reader's data. reader: x's shape, the lines that read x{i} into y{i}, NNEF's operand beside w, and
# the format under which the model hands a 4-D y{i} over in NNEF's order (as fed under nhwc; behind a transpose
# to channels-last under nchw)
OPERAND_READERS = {
    "3-D": ([1, 5, 4], "y{i} = {op}(x{i}, w);", lambda x: x, None),
    "4-D": ([1, 5, 4, 2], "y{i} = {op}(x{i}, w);", lambda x: x, "nhwc"),
    "4-D behind a transpose": ([1, 2, 5, 4], "t{i} = transpose(x{i}, axes = [0, 2, 3, 1]);\ny{i} = {op}(t{i}, w);",
                               lambda x: T(x, (0, 2, 3, 1)), "nchw"),
    "5-D": ([1, 5, 4, 2, 3], "y{i} = {op}(x{i}, w);", lambda x: x, None),
}
READER_OPS = (("add", np.add), ("mul", np.multiply))
W_STORED = np.arange(20, dtype=np.float32).reshape(1, 5, 4) / 8 - 1
# w's lines, and its values from the variables'
W_SOURCES = {
    "variable": ("w = variable(shape = [1, 5, 4], label = 'w');\n", lambda v: v["w"]),
    "constant": ("w = constant(shape = [1, 5, 4], value = [%s]);\n" % ", ".join(map(str, W_STORED.ravel())),
                 lambda v: W_STORED),
    "computed": ("v = variable(shape = [1, 5, 4], label = 'v');\nw = neg(v);\n", lambda v: -v["v"]),
}


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
@pytest.mark.parametrize("source", sorted(W_SOURCES))
@pytest.mark.parametrize("first, second", list(itertools.permutations(OPERAND_READERS, 2)))
def test_operand_read_at_two_ranks_holds_its_values_for_each_reader(tmp_path, first, second, source, nnef_format):
    body, w_values = W_SOURCES[source]
    rng = np.random.default_rng(sum(map(ord, first + second)))
    readers = [OPERAND_READERS[first], OPERAND_READERS[second]]
    for i, ((shape, lines, _, _), (op, _)) in enumerate(zip(readers, READER_OPS)):
        body += "x%d = external(shape = %s);\n" % (i, shape) + lines.format(i=i, op=op) + "\n"
    path, values = write_model(tmp_path, body, rng, inputs="x0, x1", outputs="y0, y1")
    w = w_values(values).astype(np.float64)
    xs = [(rng.random(shape) - 0.5).astype(np.float32) for shape, _, _, _ in readers]
    feed = {"x%d" % i: channels_last(x) if nnef_format == "nchw" else x for i, x in enumerate(xs)}
    results = evaluate(converted(path, nnef_format), feed)
    for i, ((_, _, operand, nnef_order_under), (_, compute), x) in enumerate(zip(readers, READER_OPS, xs)):
        data = operand(x.astype(np.float64))
        expected = compute(data, w.reshape(w.shape + (1,) * (data.ndim - w.ndim)))
        if nnef_order_under != nnef_format:
            expected = channels_last(expected)
        np.testing.assert_allclose(results["y%d" % i], expected, rtol=1e-6, atol=1e-6, err_msg="y%d" % i)


# filters nnef-tools writes from TFLite: a transpose of the stored [out, h, w, in] (depthwise [1, h, w, C]) data
TRANSPOSED_FILTERS = {
    "conv with a bias": (X + "w = variable(shape = [4, 3, 3, 6], label = 'w');\n"
                         "b = variable(shape = [1, 4], label = 'b');\nf = transpose(w, axes = [0, 3, 1, 2]);\n"
                         "y = conv(x, f, b);",
                         lambda x, v: conv(x, T(v["w"], (0, 3, 1, 2))) + v["b"][..., None, None]),
    "depthwise conv": (X + "w = variable(shape = [1, 3, 3, 6], label = 'w');\n"
                       "f = transpose(w, axes = [3, 0, 1, 2]);\ny = conv(x, f, 0.0, groups = 0);",
                       lambda x, v: depthwise(x, T(v["w"], (3, 0, 1, 2)))),
    # groups = 0 over one channel: a plain convolution with two outputs
    "depthwise conv of one channel, two outputs": ("x = external(shape = [1, 1, 7, 9]);\n"
                                                   "w = variable(shape = [1, 3, 3, 2], label = 'w');\n"
                                                   "f = transpose(w, axes = [3, 0, 1, 2]);\n"
                                                   "y = conv(x, f, 0.0, groups = 0);",
                                                   lambda x, v: conv(x, T(v["w"], (3, 0, 1, 2)))),
}


@pytest.mark.parametrize("nnef_format", ["nchw", "nhwc"])
@pytest.mark.parametrize("name", sorted(TRANSPOSED_FILTERS))
def test_transposed_filter_converts_with_and_without_its_data(tmp_path, capsys, name, nnef_format):
    body, reference = TRANSPOSED_FILTERS[name]
    path, values, x, result = run_case(tmp_path, name, body, nnef_format)
    np.testing.assert_allclose(result, channels_last(reference(x.astype(np.float64), values)), rtol=1e-5, atol=1e-5)
    # graph.nnef alone converts with random weights
    out = tmp_path / "alone.kfm"
    assert convert.run_command([str(path / "graph.nnef"), str(out), "--nnef-format", nnef_format]) == 0
    assert evaluate(out.read_bytes(), {"x": channels_last(x) if nnef_format == "nchw" else x})["y"].shape == result.shape


# a slice layer takes one range per axis: which of the two would it take?
@pytest.mark.parametrize("line", ["y = slice(x, axes = [2, 2], begin = [0, 1], end = [4, 5]);",
                                  "y = slice(x, axes = [3, 1, 3], begin = [0, 1, 1], end = [4, 5, 5]);"],
                         ids=["[2, 2]", "[3, 1, 3]"])
def test_a_slice_listing_an_axis_twice_is_refused_by_name(tmp_path, capsys, line):
    path = write_graph(tmp_path, X + line)
    with pytest.raises(ShapePropagationError) as caught:
        import_model(str(path))
    assert str(caught.value.__context__) == "No axis may be listed twice in axes"
    capsys.readouterr()
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == [
        "Cannot convert: Shape propagation failed at node 'y': No axis may be listed twice in axes"]
    assert not (tmp_path / "model.kfm").exists()
