"""NNEF models whose data changes rank or layout (made by nnef-tools from small ONNX models:
reshapes, transposes, strided slices, full-shape operands) compute onnxruntime's numbers on their
ONNX source once converted."""
from pathlib import Path

import numpy as np
import pytest

import convert
from convert import ExportGraph, import_model
from kfm_eval import evaluate
from nnef_graphs import write_graph
from zorvane_kfm.model_writer import ZorvaneExporter

LAYOUT = Path(__file__).resolve().parents[1] / "models" / "nnef" / "layout"

# name: outputs already channels-last in NNEF's own order (a transpose to channels-last and what reads it).
MODELS = {
    "flatten_to_image": (),
    "regroup_channels": (),
    "regroup_rows": (),
    "unsqueeze_to_image": (),
    "channel_shuffle": (),
    "shared_output_transpose": ("transpose1", "sigmoid1"),
    "shared_tensors": (),
    "transpose_after_conv": (),
    "permute_then_reshape": (),
    "permute_then_conv": (),
    "transposed_branches": (),
    "strided_slices": (),
    "full_shape_operands": (),
}


def converted(path):
    graph, inputs, outputs = import_model(str(path))
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=path.stem).run(), inputs, outputs


def channels_last(array):
    return np.transpose(array, (0, 2, 3, 1)) if array.ndim == 4 else array


@pytest.mark.parametrize("name", sorted(MODELS))
def test_model_computes_what_its_onnx_source_computes(name):
    model, inputs, outputs = converted(LAYOUT / (name + ".nnef"))
    reference = np.load(LAYOUT / (name + ".npz"))
    results = evaluate(model, {n: channels_last(reference["input:" + n]) for n in inputs})
    for n in outputs:
        expected = reference["output:" + n]
        expected = expected if n in MODELS[name] else channels_last(expected)
        np.testing.assert_allclose(results[n].reshape(expected.shape), expected, rtol=1e-4, atol=1e-5, err_msg=n)


def test_shared_tensors_are_copied_and_the_model_converts(tmp_path, capsys):
    source = LAYOUT / "shared_tensors.nnef"
    assert "copy(" in (source / "graph.nnef").read_text()
    assert convert.run_command([str(source), str(tmp_path / "model.kfm")]) == 0
    printed = capsys.readouterr().out
    assert "Model imported successfully" in printed and "passed through" not in printed


X4 = "x = external(shape = [1, 4, 6, 6]);\n"


@pytest.mark.parametrize("body, line", [
    (X4 + "y = pad(x, padding = [(0, 0), (0, 0), (1, 1), (1, 1)], border = '%s');" % border,
     "Cannot convert: pad y: border '%s' is not supported (only a constant border converts)" % border)
    for border in ("reflect", "replicate", "reflect-even")
] + [
    # Two upsamplings passed through keep their input's shape, and the concat after them fails.
    (X4 + "z = external(shape = [1, 4, 12, 12]);\nu = multilinear_upsample(x, factor = [2, 2]);\n"
     "v = multilinear_upsample(x, factor = [2, 2]);\ny = concat([u, v, z], axis = 1);",
     "Cannot convert: Shape propagation failed at node 'y': The shapes of values[i] for all dimensions other than "
     "axis must be the same (after passing through unsupported operations: multilinear_upsample, "
     "multilinear_upsample)"),
], ids=["reflect", "replicate", "reflect-even", "after passing through"])
def test_model_that_cannot_convert_ends_in_one_line(tmp_path, capsys, body, line):
    path = write_graph(tmp_path, body, inputs="x, z" if "z =" in body else "x")
    assert convert.run_command([str(path), str(tmp_path / "model.kfm")]) == 1
    error = capsys.readouterr().err
    assert error.splitlines() == [line]
    assert not (tmp_path / "model.kfm").exists()


@pytest.mark.parametrize("shape", [[1, 144], [1, 4, 36]])
def test_reshaped_variable_keeps_its_order(tmp_path, shape):
    body = ("x = external(shape = %s);\nc = variable(shape = [1, 4, 6, 6], label = 'c');\n"
            "r = reshape(c, shape = %s);\ny = add(x, r);" % (shape, shape))
    graph, inputs, outputs = import_model(str(write_graph(tmp_path, body)))
    variable = graph.nodes["c"]["np_tensor"].copy()
    model = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()
    x = np.random.default_rng(0).random(shape, dtype=np.float32)
    np.testing.assert_allclose(evaluate(model, {"x": x})["y"], x + variable.reshape(shape), rtol=1e-6)
