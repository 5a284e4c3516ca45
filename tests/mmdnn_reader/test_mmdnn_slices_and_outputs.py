"""IR graphs converted to KFM files compute NumPy's numbers for slices and outputs;
operations the model file cannot express end in one line."""
import numpy as np
import pytest

import convert
from convert import ExportGraph, import_model
from kfm_eval import evaluate
from mmdnn_ir_builder import const, data, graph, node, save_model
from zorvane_kfm.model_writer import ZorvaneExporter


def bounds(begin, end, **masks):
    """A StridedSlice of `in` named ss, with strides of 1."""
    return [const("b", np.int32(begin)), const("e", np.int32(end)), const("st", np.int32([1] * len(begin))),
            node("ss", "StridedSlice", ["in", "b", "e", "st"], **masks)]


def sliced(begin, size):
    return [const("b", np.int32(begin)), const("s", np.int32(size)), node("ss", "Slice", ["in", "b", "s"])]


def computed(tmp_path, shape, nodes):
    graph_, inputs, outputs = import_model(save_model(tmp_path, graph(data("in", shape), *nodes)))
    model = ZorvaneExporter(ExportGraph(graph_, inputs, outputs), name="model").run()
    x = np.random.default_rng(0).random(shape, dtype=np.float32)
    return x, evaluate(model, {"in": x})


@pytest.mark.parametrize("shape, nodes, expected", [
    ([1, 4, 4, 8], sliced([0, 1, 1, 2], [1, 2, 2, -1]), lambda x: x[:, 1:3, 1:3, 2:]),
    ([1, 4, 4, 8], sliced([0, 0, 0, 2], [-1, -1, -1, -1]), lambda x: x[..., 2:]),
    ([1, 4, 6, 8], bounds([0, 0, 1, -3], [0, 0, -1, 0]), lambda x: x[:, :, 1:-1, -3:]),
    ([1, 6, 4, 8], bounds([0, 3, 0, 0], [1, 6, 4, 8], begin_mask=2), lambda x: x[:, :6]),
    ([1, 6, 4, 8], bounds([0, 0, 0, 2], [1, 6, 4, 3], end_mask=8), lambda x: x[..., 2:]),
    ([1, 6, 4, 8], bounds([0, -4, 0, 0], [1, 10, 4, 8]), lambda x: x[:, 2:]),
    ([1, 5, 7, 8], bounds([0, 2, 0, 0], [0, 3, 0, -2], shrink_axis_mask=2), lambda x: x[:, 2, :, :6]),
    # A shrunk axis takes the entry at its begin, whatever its end says.
    ([1, 5, 7, 8], bounds([0, 1, 0, 0], [0, 0, 0, 0], shrink_axis_mask=2), lambda x: x[:, 1]),
], ids=["slice rest", "slice sizes -1", "end 0 and negative", "begin mask", "end mask", "past the ends", "shrink",
        "shrink with end 0"])
def test_slice_takes_numpy_elements(tmp_path, shape, nodes, expected):
    x, results = computed(tmp_path, shape, nodes)
    want = expected(x)
    np.testing.assert_array_equal(results["ss"].reshape(want.shape), want)
    assert results["ss"].size == want.size


def test_identity_output_whose_input_is_read_on(tmp_path):
    x, results = computed(tmp_path, [1, 4, 4, 8], [node("a", "Relu", ["in"]), node("o", "Identity", ["a"]),
                                                   node("s", "Sigmoid", ["a"])])
    np.testing.assert_allclose(results["o"], np.maximum(x, 0), rtol=1e-6)
    np.testing.assert_allclose(results["s"], 1 / (1 + np.exp(-np.maximum(x, 0))), rtol=1e-6)


def test_identity_output_of_a_model_input(tmp_path):
    x, results = computed(tmp_path, [1, 4, 4, 8], [node("o", "Identity", ["in"]), node("s", "Sigmoid", ["in"])])
    np.testing.assert_array_equal(results["o"], x)
    np.testing.assert_allclose(results["s"], 1 / (1 + np.exp(-x.astype(np.float64))), rtol=1e-6)


@pytest.mark.parametrize("nodes, line", [
    (bounds([0, 0], [1, 2], ellipsis_mask=1), "StridedSlice ss: ellipsis_mask 1 is not supported"),
    (bounds([0, 0], [1, 2], new_axis_mask=2), "StridedSlice ss: new_axis_mask 2 is not supported"),
    # Caffe's eltwise MAX of two blobs: the axes' missing value, with its cause.
    ([node("r", "Relu", ["in"]), node("m", "Max", ["in", "r"])],
     "Max m reads its axes from r, which is computed at run time: an element-wise operation "
     "of two tensors does not convert, only a reduction over constant axes"),
    ([node("r", "Relu", ["in"]), node("m", "Max", ["in", "r", "r"])],
     "Max m of 3 tensors is not supported (only a reduction over constant axes converts)"),
], ids=["ellipsis mask", "new-axis mask", "eltwise max", "three tensors"])
def test_refused_operation_ends_in_one_line(tmp_path, capsys, nodes, line):
    model = save_model(tmp_path, graph(data("in", [1, 4, 4, 8]), *nodes))
    assert convert.run_command([model, str(tmp_path / "model.kfm")]) == 1
    assert capsys.readouterr().err.splitlines() == ["Cannot convert: " + line]
    assert not (tmp_path / "model.kfm").exists()
