"""Layers that read an open batch axis, converted at the default batch: a Slice whose axes include
the batch (tf2onnx's Cropping2D and strided slices, ends of 2^31-1 or 2^63-1, a start of -1, a step
of 2), a Concat along the batch, an Expand to the shape Shape reads from the data, a GRU over
[T, N, I], 5-D data (held without its leading 1 once the batch is 1). The file equals the one of
the same graph with its batch fixed at 1, and computes onnxruntime's numbers."""
import shutil
from pathlib import Path

import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from kfm_eval import evaluate
from onnx_reference import reference_session
from test_onnx_layout_numbers import assert_matches, converted

MODELS = Path(__file__).resolve().parents[1] / "models" / "onnx" / "open_batch"
INT32_MAX, INT64_MAX = 2**31 - 1, 2**63 - 1
IMAGE = ["N", 3, 4, 5]


def ints(name, values):
    return numpy_helper.from_array(np.array(values, dtype=np.int64), name)


def sliced(starts, ends, axes, steps=None):
    """y = Slice(x) with the bounds as initializers."""
    bounds = [ints("starts", starts), ints("ends", ends), ints("axes", axes)] + ([ints("steps", steps)] if steps else [])
    return [helper.make_node("Slice", ["x", *(tensor.name for tensor in bounds)], ["y"], name="s")], bounds


def concat_of(pooled):
    """y = Concat(x, Relu(x)) along the batch, of the pooled maps when `pooled`."""
    source = "p" if pooled else "x"
    nodes = [helper.make_node("GlobalAveragePool", ["x"], ["p"]), helper.make_node("Relu", [source], ["r"]),
             helper.make_node("Concat", [source, "r"], ["y"], axis=0, name="c")]
    return nodes[0 if pooled else 1:], []


def expand_to_shape():
    """y = Expand(GlobalAveragePool(x), Shape(x)) - x."""
    nodes = [helper.make_node("GlobalAveragePool", ["x"], ["p"]), helper.make_node("Shape", ["x"], ["s"]),
             helper.make_node("Expand", ["p", "s"], ["e"], name="e"), helper.make_node("Sub", ["e", "x"], ["y"])]
    return nodes, []


def gru():
    """y = GRU(x) over x [3, N, 4], hidden size 4, from the mean of the steps."""
    rng = np.random.default_rng(61)
    weights = [numpy_helper.from_array((rng.standard_normal(shape) * 0.5).astype(np.float32), name)
               for name, shape in (("W", [1, 12, 4]), ("R", [1, 12, 4]), ("B", [1, 24]))]
    nodes = [helper.make_node("ReduceMean", ["x"], ["h"], axes=[0]),
             helper.make_node("GRU", ["x", "W", "R", "B", "", "h"], ["y"], hidden_size=4, linear_before_reset=1,
                              name="g")]
    return nodes, weights


GRAPHS = {
    "tf2onnx's Cropping2D: every axis, ends 2^31-1": sliced([0, 1, 1, 0], [INT32_MAX] * 4, [0, 2, 3, 1]),
    "strided slice: steps of 2 on the batch too": sliced([0, 0, 1], [INT32_MAX] * 3, [0, 2, 3], [2, 2, 2]),
    "x[-1:] ending at 2^31-1": sliced([-1], [INT32_MAX], [0]),
    "torch's x[-1:] ending at 2^63-1": sliced([-1], [INT64_MAX], [0]),
    "Concat of two along the batch": concat_of(pooled=False),
    "Concat along the batch after GlobalAveragePool": concat_of(pooled=True),
    "Expand to the shape Shape reads from the data": expand_to_shape(),
    "GRU over [T, N, I]": gru(),
    "Relu and Reshape of 5-D data": ([helper.make_node("Relu", ["x"], ["r"]),
                                      helper.make_node("Reshape", ["r", "to"], ["y"], name="s")],
                                     [ints("to", [-1, 6, 4, 5])]),
}
SHAPES = {"GRU over [T, N, I]": [3, "N", 4], "Relu and Reshape of 5-D data": ["N", 2, 3, 4, 5]}


def shape_of(name, batch):
    return [batch if size == "N" else size for size in SHAPES.get(name, IMAGE)]


def write(folder, name, batch):
    """The graph `name` reading x with `batch` ("N" for an open one) in place of N, in `folder`/model.onnx."""
    nodes, weights = GRAPHS[name]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape_of(name, batch))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], weights)
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])
    folder.mkdir()
    path = folder / "model.onnx"
    onnx.save(model, str(path))
    return path


@pytest.mark.parametrize("name", GRAPHS)
def test_a_layer_reading_the_open_batch_writes_the_fixed_batch_file_with_onnxruntimes_numbers(name, tmp_path):
    path = write(tmp_path / "open", name, "N")
    x = np.random.default_rng(0).standard_normal(shape_of(name, 1)).astype(np.float32)
    (y,) = reference_session(str(path)).run(None, {"x": x})
    if x.ndim > 4:  # held without its leading 1, as every tensor of more than four dimensions
        kfm_bytes, graph, _, _ = converted(path)
        actual = evaluate(kfm_bytes, {"x": x.reshape(graph.nodes["x"]["output_shape"])})["y"]
        np.testing.assert_array_equal(actual, y)
    else:
        assert_matches(path, {"x": x}, {"y": y})
    assert converted(path)[0] == converted(write(tmp_path / "fixed", name, 1))[0]


def test_tf2onnx_cropping_of_a_none_batch_writes_the_file_of_its_fixed_batch_twin(tmp_path):
    files = []
    for stem in ("crop_tf2onnx", "crop_fixed_tf2onnx"):
        (tmp_path / stem).mkdir()
        path = tmp_path / stem / "model.onnx"  # the file names the model by its stem
        shutil.copyfile(MODELS / f"{stem}.onnx", path)
        files.append(converted(path)[0])
    assert files[0] == files[1]
