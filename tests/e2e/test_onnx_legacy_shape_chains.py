"""torch's TorchScript exporter computes the halves of `chunk` through Shape -> Gather -> Add -> Div
when the batch is open; no Slice can be written from such a chain, so the conversion refuses it.
The workaround the docs give (fix the batch, save the model through onnxruntime's basic
optimization, which folds the chain) converts it to onnxruntime's numbers."""
from pathlib import Path

import onnx
import onnxruntime

from test_onnx_operator_numbers import assert_converts_to_onnxruntimes_numbers, run_command

LEGACY_CHUNK = Path(__file__).resolve().parents[1] / "models" / "docs" / "legacy_chunk.onnx"


def folded_by_onnxruntime(model, tmp_path):
    """The docs' workaround, as they show it."""
    model.graph.input[0].type.tensor_type.shape.dim[0].dim_value = 1
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_BASIC
    options.optimized_model_filepath = str(tmp_path / "folded.onnx")
    onnxruntime.InferenceSession(model.SerializeToString(), options, providers=["CPUExecutionProvider"])
    return onnx.load(str(tmp_path / "folded.onnx"))


def test_the_export_with_an_open_batch_is_refused_at_its_slice(tmp_path, capsys):
    status, printed, _, _ = run_command(onnx.load(str(LEGACY_CHUNK)), tmp_path, capsys)
    assert status == 1
    assert "Cannot determine end tensor for slice node /Slice (output /Slice_output_0)" in printed.out
    assert printed.err.startswith("Cannot convert: tensor /Slice_output_0 was not imported")


def test_saved_through_onnxruntimes_basic_optimization_it_converts_to_its_numbers(tmp_path, capsys):
    folded = folded_by_onnxruntime(onnx.load(str(LEGACY_CHUNK)), tmp_path)
    assert {node.op_type for node in folded.graph.node}.isdisjoint({"Shape", "Div"})
    assert_converts_to_onnxruntimes_numbers(folded, tmp_path, capsys)
