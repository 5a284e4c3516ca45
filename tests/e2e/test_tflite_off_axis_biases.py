"""TFLite Micro's person-detection model (a MobileNet v1 over int8 data) stores its depthwise biases
quantized along axis 3, which a bias of rank 1 does not have: TFLite Micro runs it, the TFLite
interpreter's loader refuses it. Models made by TensorFlow's converter, with their biases moved to
such an axis, convert to the bytes of the models as made, said in one warning line, and compute the
interpreter's numbers for the models as made."""
import sys
from pathlib import Path

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from test_tflite_numbers import MODELS, interpreter_outputs, output_steps
from zorvane_kfm.model_writer import ZorvaneExporter

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tflite_reader"))
from tflite_models import compile_model, decoded, sidecar  # noqa: E402

LAYERS = {"CONV_2D": 2, "DEPTHWISE_CONV_2D": 2, "FULLY_CONNECTED": 2, "TRANSPOSE_CONV": 3}


def with_biases_on_axis(name, codes, axis, folder):
    """The committed model `name`, the biases of its `codes` operators quantized along `axis`."""
    model = decoded(name, folder)
    # the decoded text rounds scales to six digits: the sidecar keeps them whole
    scales = {entry["index"]: entry["quantization"]["scales"] for entry in sidecar(name)["tensors"].values()}
    for index, tensor in enumerate(model["subgraphs"][0]["tensors"]):
        if "quantization" in tensor and "scale" in tensor["quantization"]:
            tensor["quantization"]["scale"] = scales[index]
    opcodes = [code.get("builtin_code", code.get("deprecated_builtin_code")) for code in model["operator_codes"]]
    subgraph = model["subgraphs"][0]
    moved = 0
    for operator in subgraph["operators"]:
        code = opcodes[operator.get("opcode_index", 0)]
        if code not in codes or len(operator["inputs"]) <= LAYERS[code] or operator["inputs"][LAYERS[code]] < 0:
            continue
        subgraph["tensors"][operator["inputs"][LAYERS[code]]]["quantization"]["quantized_dimension"] = axis
        moved += 1
    assert moved
    return compile_model(model)


def converted(path, name):
    graph, inputs, outputs = import_model(str(path))
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=name).run(), outputs


@pytest.mark.parametrize("name, codes, axis", [
    ("mobilenet_v2_int8", {"DEPTHWISE_CONV_2D"}, 3),
    ("mobilenet_v3_small_int8", {"DEPTHWISE_CONV_2D"}, 3),
    ("conv_ops_int8", set(LAYERS), 3),
    ("conv_ops_int8_floatio", set(LAYERS), 1),
])
def test_model_with_biases_off_their_axis_converts_as_made(name, codes, axis, tmp_path, capsys):
    made = MODELS / f"{name}.tflite"
    moved = tmp_path / "moved.tflite"
    moved.write_bytes(with_biases_on_axis(name, codes, axis, str(tmp_path)))
    with pytest.raises(ValueError, match="quantized_dimension must be in range"):
        Interpreter(model_path=str(moved))
    expected_bytes, _ = converted(made, name)
    capsys.readouterr()
    kfm_bytes, outputs = converted(moved, name)
    said = [line for line in capsys.readouterr().out.splitlines() if line.startswith("WARNING: The bias of ")]
    assert len(said) == 1 and f"is quantized along axis {axis}, which a bias of rank 1 does not have" in said[0]
    assert kfm_bytes == expected_bytes
    feeds = {key[len("input:"):]: value for key, value in np.load(made.with_suffix(".npz")).items()
             if key.startswith("input:")}
    expected = dict(zip(outputs, interpreter_outputs(made, feeds).values()))
    actual = evaluate(kfm_bytes, feeds)
    steps = output_steps(kfm_bytes)
    for output, reference in expected.items():
        value = np.asarray(actual[output])
        if np.issubdtype(reference.dtype, np.integer):
            assert np.abs(value.astype(np.int64) - reference.astype(np.int64)).max() <= 3, output
        else:
            np.testing.assert_allclose(value, reference, rtol=0, atol=3 * steps[output], err_msg=output)
