"""Quantized matrix products whose weight has one scale per output column, against onnxruntime: the
fixtures of tests/models/generators/onnx_column_quant_models.py and, with --densenet DIR, keras DenseNet121 (weights=None,
its head a plain Dense: onnxruntime's quantizer makes a Softmax QLinearSoftmax, which the converter
does not read; through tf2onnx, quantized per channel as QOperator by onnxruntime; made in DIR the
first time, which needs /work/tfvenv). For each model: the outcome, the output computed from the
input alone (its largest difference from onnxruntime's over the output's range) and every layer that
holds a tensor of the model computed from onnxruntime's values of its inputs (the largest
difference, in steps of the layer's scale).

Run: .venv/bin/python bench/quant_columns.py [--densenet DIR] [MODEL.onnx ...] (the fixtures when given
neither)
Another build: /work/before/.venv/bin/python bench/quant_columns.py ... (this checkout's helpers, that
build's converter).
"""
import argparse
import contextlib
import io
import subprocess
import sys
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "e2e"), str(ROOT / "tools")]

from kfm_eval import evaluate  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from test_onnx_layout_numbers import as_written, converted  # noqa: E402
from test_onnx_qdq_outputs import layer_by_layer  # noqa: E402

FIXTURES = ROOT / "tests" / "models" / "onnx" / "quant_columns"
DENSENET = '''
import sys
from pathlib import Path
import tensorflow as tf, tf2onnx
sys.path.insert(0, %r)
from onnx_column_quant_models import quantized
model = tf.keras.applications.DenseNet121(weights=None, input_shape=(224, 224, 3), classifier_activation=None)
signature = (tf.TensorSpec([1, 224, 224, 3], tf.float32, name="input"),)
onnx_model, _ = tf2onnx.convert.from_keras(model, input_signature=signature, opset=13)
quantized(onnx_model, Path(%r), [1, 224, 224, 3], ("QUInt8", "QInt8"))
'''


def densenet(folder):
    path = folder / "densenet121_qoperator.onnx"
    if not path.exists():
        folder.mkdir(parents=True, exist_ok=True)
        subprocess.run(["/work/tfvenv/bin/python", "-c", DENSENET % (str(ROOT / "tools"), str(path))], check=True)
    return path


def measured(path):
    session = reference_session(path)
    feed = session.get_inputs()[0]
    x = np.random.default_rng(5).standard_normal(feed.shape).astype(np.float32)
    try:
        kfm_bytes, graph, inputs, outputs = converted(path)
    except Exception as error:  # the refusal is the outcome measured
        return "refused: %s" % str(error).replace("\n", " "), "", ""
    reference = session.run(None, {feed.name: x})[0]
    try:
        actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
        steps = max(np.abs(value - expected).max() / (np.max(layer.scale) if layer.quantized else 1.0)
                    for layer, value, expected in layer_by_layer(path, x) if value.shape == expected.shape)
    except (AssertionError, ValueError) as error:
        return "does not evaluate: %s" % str(error).splitlines()[0][:100], "", ""
    spread = float(reference.max() - reference.min()) or 1.0
    return "converted", "%.3f" % (np.abs(actual - reference).max() / spread), "%.2f" % steps


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--densenet", type=Path)
    parser.add_argument("models", nargs="*", type=Path)
    args = parser.parse_args()
    models = args.models or ([] if args.densenet else sorted(FIXTURES.glob("*.onnx")))
    if args.densenet:
        models.append(densenet(args.densenet))
    print("| model | outcome | output: most off / its range | layers: most steps off |")
    print("| --- | --- | ---: | ---: |")
    for path in models:
        with contextlib.redirect_stdout(io.StringIO()):  # the writer's memory plan lines
            row = measured(path)
        print("| %s | %s | %s | %s |" % (path.stem, *row), flush=True)


if __name__ == "__main__":
    main()
