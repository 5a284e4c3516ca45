"""NNEF models made by nnef-tools from the project's TFLite and ONNX sources: they
convert end to end and read back with the source model's layers and shapes."""
from collections import Counter
from pathlib import Path

import numpy as np
import pytest

import convert
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.nnef_reader import NNEFImporter

MODELS = Path(__file__).resolve().parents[1] / "models"
NNEF = MODELS / "nnef"
CONVERTED = ["small_cnn", "shaping_ops", "mobilenet_v2_float32"]
# Operations of the sources that NNEF has no handler for: passed through, said so, and the model refused.
PASSED_THROUGH = {"arithmetic_float32": "sin, cos, floor, cast, cast"}


def layers(path):
    return [(record["op"], list(record["output_shape"])) for _, record in KFMImporter(str(path)).run().nodes(data=True)]


@pytest.mark.parametrize("name", CONVERTED)
def test_fixture_converts_and_reads_back(name, tmp_path, capsys):
    out = tmp_path / (name + ".kfm")
    assert convert.run_command([str(NNEF / (name + ".nnef")), str(out)]) == 0
    printed = capsys.readouterr().out
    assert "Model imported successfully" in printed and "unsupported" not in printed
    read = layers(out)
    reference = np.load(NNEF / (name + ".npz"))
    shapes = {tuple(shape) for _, shape in read}
    for key in reference.files:
        array = reference[key]
        # 4-D tensors are channels-last in the model file; the TFLite sources already were.
        shape = array.shape if name.endswith("float32") or array.ndim != 4 else np.transpose(array, (0, 2, 3, 1)).shape
        assert tuple(shape) in shapes, key


@pytest.mark.parametrize("name", sorted(PASSED_THROUGH))
def test_fixture_with_passed_through_operations_is_refused(name, tmp_path, capsys):
    out = tmp_path / (name + ".kfm")
    assert convert.run_command([str(NNEF / (name + ".nnef")), str(out)]) == 1
    captured = capsys.readouterr()
    assert "Model imported with unsupported operations passed through: %s." % PASSED_THROUGH[name] in captured.out
    assert captured.err.startswith("Cannot convert: unsupported operations passed through: %s (the model "
                                   "would compute wrong numbers; " % PASSED_THROUGH[name])
    assert len(captured.err.splitlines()) == 1 and not out.exists()


@pytest.mark.parametrize("name", ["shaping_ops", "mobilenet_v2_float32"])
def test_graph_file_alone_imports_like_its_folder(name):
    folder, _, _ = NNEFImporter(input_model=str(NNEF / (name + ".nnef")), nnef_format="nchw").run()
    alone, _, _ = NNEFImporter(input_model=str(NNEF / (name + ".graph.nnef")), nnef_format="nchw").run()
    assert list(alone.nodes) == list(folder.nodes) and list(alone.edges) == list(folder.edges)
    for name, record in folder.nodes(data=True):
        assert alone.nodes[name]["output_shape"] == record["output_shape"], name
        if "label" in record:
            assert alone.nodes[name]["np_tensor"].shape == record["np_tensor"].shape, name
            assert not np.array_equal(alone.nodes[name]["np_tensor"], record["np_tensor"]), name


def test_mobilenet_has_the_layers_of_its_tflite_source(tmp_path):
    nnef_out, tflite_out = tmp_path / "nnef.kfm", tmp_path / "tflite.kfm"
    assert convert.run_command([str(NNEF / "mobilenet_v2_float32.nnef"), str(nnef_out)]) == 0
    assert convert.run_command([str(MODELS / "tflite" / "mobilenet_v2_float32.tflite"), str(tflite_out)]) == 0
    from_nnef, from_tflite = layers(nnef_out), layers(tflite_out)
    # NNEF keeps relu6 as layers of their own where TFLite fuses them into the convolutions, and
    # flattens the kept-dims mean through a transpose back to channels-first.
    kept = {"external", "conv", "add", "mean_reduce", "linear", "softmax", "constant"}
    assert Counter(op for op, _ in from_nnef if op in kept) == Counter(op for op, _ in from_tflite)
    assert [layer for layer in from_nnef if layer[0] in kept - {"mean_reduce", "constant"}] == \
        [layer for layer in from_tflite if layer[0] in kept - {"mean_reduce", "constant"}]
    relu6 = [shape for op, shape in from_nnef if op == "relu6"]
    assert len(relu6) == 35 and all(shape in [s for op, s in from_nnef if op == "conv"] for shape in relu6)


def test_model_the_parser_refuses_ends_in_one_line(tmp_path, capsys):
    out = tmp_path / "model.kfm"
    assert convert.run_command([str(NNEF / "prelu_l2_norm_float32.nnef"), str(out)]) == 1
    error = capsys.readouterr().err
    assert error.startswith("Cannot convert: failed to open ") and "prelu" in error
    assert not out.exists()


@pytest.mark.parametrize("name", ["small_cnn", "shaping_ops", "mobilenet_v2_float32"])
def test_fixture_computes_what_its_source_computes(name):
    from kfm_eval import evaluate
    from convert import ExportGraph, import_model
    from zorvane_kfm.model_writer import ZorvaneExporter

    graph, inputs, outputs = import_model(str(NNEF / (name + ".nnef")))
    model = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=name).run()
    reference = np.load(NNEF / (name + ".npz"))
    # ONNX sources are channels-first; the model file is channels-last like the TFLite sources.
    turn = (lambda array: array) if name.endswith("float32") else (
        lambda array: np.transpose(array, (0, 2, 3, 1)) if array.ndim == 4 else array)
    results = evaluate(model, {n: turn(reference["input:" + n]) for n in inputs})
    for n in outputs:
        expected = turn(reference["output:" + n])
        np.testing.assert_allclose(results[n].reshape(expected.shape), expected, rtol=1e-4, atol=1e-5, err_msg=n)
