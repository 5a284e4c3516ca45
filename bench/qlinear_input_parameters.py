"""QLinear operators that read integers with other parameters than they carry, against onnxruntime:
the graphs of tests/e2e/test_onnx_qlinear_input_parameters.py (every operator reading a
QuantizeLinear's integers with an equal pair, another scale, another zero point or both; the same
through a move; integers quantized or read along an axis; a constant, or a uint8 model input, two
operators read with different pairs) on x uniform in [-2, 5] (integers in [0, 255] for the uint8
input). For each case: the largest difference of the converted model's output from onnxruntime's,
in steps of the output's scale and as a share of onnxruntime's output range, or the line a refusal
prints.

Run: .venv/bin/python bench/qlinear_input_parameters.py
Another build: OTHER/.venv/bin/python bench/qlinear_input_parameters.py (this checkout's
graphs and helpers, that build's converter).
"""
import contextlib
import io
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "e2e"), str(ROOT / "tools")]

from kfm_eval import evaluate  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from test_onnx_layout_numbers import as_written, converted  # noqa: E402
from test_onnx_qdq_outputs import output_step  # noqa: E402
from test_onnx_qlinear_input_parameters import (ALONG_AN_AXIS, CONSTANTS_READ_TWICE, MOVES,  # noqa: E402
                                                OPERATORS, READ_WITH, constant_read_twice, integer_input_read_twice,
                                                quantized_then_read)


def difference(onnx_model, folder):
    """'<steps> steps (<share> of the range)', or the first line of the refusal."""
    path = Path(folder) / "model.onnx"
    onnx.save(onnx_model, str(path))
    shape = [d.dim_value for d in onnx_model.graph.input[0].type.tensor_type.shape.dim]
    if onnx_model.graph.input[0].type.tensor_type.elem_type == onnx.TensorProto.UINT8:
        x = np.random.default_rng(3).integers(0, 256, shape).astype(np.uint8)
    else:
        x = np.random.default_rng(23).uniform(-2, 5, shape).astype(np.float32)
    reference = reference_session(path).run(None, {"x": x})[0]
    try:
        with contextlib.redirect_stdout(io.StringIO()):
            kfm_bytes, graph, inputs, outputs = converted(path)
        actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    except Exception as error:  # a refusal or a file that does not evaluate: reported as it reads
        return "%s: %s" % (type(error).__name__, str(error).splitlines()[0])
    off = float(np.abs(actual - as_written(graph, outputs[0], reference)).max())
    spread = float(reference.max() - reference.min()) or 1.0
    return "%.1f steps (%.2f of the range)" % (off / output_step(onnx_model, "y"), off / spread)


def cases():
    for operator in OPERATORS:
        for kind, read_with in READ_WITH.items():
            yield "%s, %s" % (operator, kind), quantized_then_read(operator, read_with)
    for param in MOVES:
        operator, moves, constants, shape = param.values
        for kind, read_with in READ_WITH.items():
            yield "%s, %s" % (param.id, kind), quantized_then_read(operator, read_with, moves, constants, shape)
    for param in ALONG_AN_AXIS:
        operator, quantized, read_with = param.values
        yield param.id, quantized_then_read(operator, read_with, quantized=quantized)
    for param in CONSTANTS_READ_TWICE:
        yield "a constant read by two operators: %s" % param.id, constant_read_twice(*param.values)
    for kind, second in READ_WITH.items():
        yield "a uint8 model input read by two operators, %s" % kind, integer_input_read_twice(second)


def main():
    with tempfile.TemporaryDirectory() as folder:
        for name, onnx_model in cases():
            print("%-72s %s" % (name, difference(onnx_model, folder)), flush=True)


if __name__ == "__main__":
    main()
