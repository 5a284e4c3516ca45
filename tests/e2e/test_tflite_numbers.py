"""Converted TFLite corpus models compute what the TFLite interpreter computes.

Each model is converted as the README's command converts it, the KFM file is run
through the NumPy evaluator, and its outputs are compared with the interpreter's
on the same random input (the one kept in the model's .npz sidecar).
"""
import re
from pathlib import Path

import numpy as np
import pytest
from ai_edge_litert.interpreter import Interpreter

from convert import ExportGraph, import_model
from kfm_eval import evaluate
from zorvane import kfmx
from zorvane_kfm.model_writer import ZorvaneExporter

MODELS = Path(__file__).resolve().parents[1] / "models" / "tflite"
VARIANTS = re.compile(r"^(?P<family>.+)_(float32|float16|int8|int8_floatio|int16x8)$")

# Models the converter does not carry end to end, with what their conversion must say.
# Should one of them convert, its numbers are checked like any other's.
NOT_CONVERTIBLE = {
    "arithmetic": r'op "floor" is not supported by the writer|Cast node Identity_2 converts int32 to float32 at run time',
    "const_subexpressions": r"tensor Tile was not imported: TILE node Tile has no handler",
    "prelu_l2_norm": r'op "l2_normalization" is not supported by the writer',
    "unsupported_topk_gather": r"was not imported: TOPK_V2 node Identity_1 has no handler",
    "dense_16x8": r"holds int64 data, which a KFM file cannot store",
    "softmax_beta": r"Softmax PartitionedCall:0 has a beta of 1\.75 on an operand of type int8",
}


def corpus():
    cases = []
    for path in sorted(MODELS.glob("*.tflite")):
        if VARIANTS.match(path.stem) and path.with_suffix(".npz").exists():
            cases.append(pytest.param(path, id=path.stem))
    return cases


def interpreter_outputs(path, feeds):
    interpreter = Interpreter(model_path=str(path))
    for detail in interpreter.get_input_details():
        interpreter.resize_tensor_input(detail["index"], feeds[detail["name"]].shape)
    interpreter.allocate_tensors()
    for detail in interpreter.get_input_details():
        interpreter.set_tensor(detail["index"], feeds[detail["name"]].astype(detail["dtype"]))
    interpreter.invoke()
    return {detail["name"]: interpreter.get_tensor(detail["index"]) for detail in interpreter.get_output_details()}


def converted(path):
    """The KFM bytes and the reader's output names, in the model's output order. A model
    known not to convert is skipped when it fails as expected."""
    try:
        graph, inputs, outputs = import_model(str(path))
        return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name=path.stem).run(), outputs
    except (KeyError, ValueError) as error:
        expected = NOT_CONVERTIBLE.get(VARIANTS.match(path.stem)["family"])
        said = " ".join([str(error), *getattr(error, "__notes__", [])])
        if expected is None or not re.search(expected, said):
            raise
        pytest.skip("does not convert: " + said)


def input_shapes(kfm_bytes):
    model = kfmx.Model.GetRootAsModel(kfm_bytes, 0)
    layers = [model.Layers(model.Inputs(i)) for i in range(model.InputsLength())]
    return {layer.Name().decode(): tuple(layer.ShapeAsNumpy()) for layer in layers}


def feeds_for(kfm_bytes, sidecar):
    """The sidecar's inputs; a dynamic dimension is fixed in the file, so such an input
    is drawn anew at the file's shape and fed to both sides."""
    rng = np.random.default_rng(7)
    feeds = {}
    for name, shape in input_shapes(kfm_bytes).items():
        kept = sidecar["input:" + name]
        if kept.shape == shape:
            feeds[name] = kept
        elif np.issubdtype(kept.dtype, np.integer):
            feeds[name] = rng.integers(-128, 128, shape).astype(kept.dtype)
        else:
            feeds[name] = rng.standard_normal(shape).astype(kept.dtype)
    return feeds


def output_steps(kfm_bytes):
    """Per output, the quantization step of the value it was computed as: its own
    layer's, or for a dequantized output the step of the layer it dequantizes."""
    model = kfmx.Model.GetRootAsModel(kfm_bytes, 0)
    steps = {}
    for i in range(model.OutputsLength()):
        layer = model.Layers(model.Outputs(i))
        source = model.Layers(layer.Inputs(0)) if layer.Type() == kfmx.Op.dequant else layer
        steps[layer.Name().decode()] = float(source.ScaleAsNumpy().max()) if source.ScaleLength() else None
    return steps


@pytest.mark.parametrize("path", corpus())
def test_converted_model_matches_the_interpreter(path):
    kfm_bytes, outputs = converted(path)
    feeds = feeds_for(kfm_bytes, np.load(path.with_suffix(".npz")))
    # an output tensor that an operator only passes through is named by its producer's node
    reference = interpreter_outputs(path, feeds)
    assert len(reference) == len(outputs)
    expected = dict(zip(outputs, reference.values()))
    actual = evaluate(kfm_bytes, feeds)
    assert sorted(actual) == sorted(expected)
    steps = output_steps(kfm_bytes)
    for name, reference in expected.items():
        value = np.asarray(actual[name])
        assert value.shape == reference.shape, name
        if np.issubdtype(reference.dtype, np.integer):
            # int8 kernels round differently from real arithmetic: a few steps apart
            assert np.abs(value.astype(np.int64) - reference.astype(np.int64)).max() <= 3, name
        elif steps[name] is not None:
            np.testing.assert_allclose(value, reference, rtol=0, atol=3 * steps[name], err_msg=name)
        else:
            np.testing.assert_allclose(value, reference, rtol=1e-4, atol=1e-4 * np.abs(reference).max(), err_msg=name)
