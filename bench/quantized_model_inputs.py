"""uint8 and int8 model inputs read through layers that fold or move their integers, against
onnxruntime: the graphs of tests/e2e/test_onnx_quantized_model_inputs.py (a Pad folded into a
QLinearConv, a Reshape or MaxPool read by a QLinear operator, a Reshape read by a DequantizeLinear or
joined by a QLinearConcat, each alone and beside a QLinearSigmoid reading the input itself with
another pair, before, between and after the chain's nodes; moves two QLinear operators read with
different pairs; a raw uint8 input joined by a Concat with QuantizeLinear integers; expanded, or
joined by a Concat (to itself, moved after, read directly elsewhere; two inputs; with constants;
joined twice and read by a QLinearConcat) and read by one DequantizeLinear; quantized integers
expanded and moved, read with two pairs). For each case:
the largest difference of the converted model's outputs from onnxruntime's, in steps of each
output's scale, or "refused".

Run: .venv/bin/python bench/quantized_model_inputs.py
Another build: OTHER/.venv/bin/python bench/quantized_model_inputs.py (this checkout's graphs and
helpers, that build's converter).
"""
import contextlib
import io
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "e2e"), str(ROOT / "tools")]

import test_onnx_quantized_model_inputs as cases  # noqa: E402


def steps(make, feeds):
    with tempfile.TemporaryDirectory() as folder, contextlib.redirect_stdout(io.StringIO()):
        try:
            return "%d" % round(max(cases.outputs_off_by(make(), feeds, Path(folder)).values()))
        except ValueError:
            return "refused"


def main():
    print("chain, element type: " + " / ".join(cases.ORDERS))
    for chain in cases.CHAINS:
        for zero_type in cases.ELEMENT_TYPES:
            feeds = {"x": cases.integer_input(zero_type)}
            row = [steps(lambda: cases.read_through(chain, zero_type, order), feeds) for order in cases.ORDERS.values()]
            print(f"{chain}, {zero_type.__name__}: " + " / ".join(row))
    for between in (False, True):
        print(f"Reshape read by two QLinearSigmoid, x read directly between: {between}:",
              steps(lambda: cases.moves_read_twice(between), {"x": cases.integer_input(np.uint8)}))
    feeds = {"x": np.random.default_rng(7).uniform(-6, 6, cases.SHAPE).astype(np.float32),
             "xu": cases.integer_input(np.uint8)}
    print("Concat, read by a DequantizeLinear with: read once / QLinearSigmoid ahead / after")
    for raw_first in (True, False):
        for kind, read_with in cases.READS.items():
            row = [steps(lambda: cases.joined_with_quantized(raw_first, read_with, elsewhere), feeds)
                   for elsewhere in (None, "ahead", "after")]
            print(f"raw piece {'first' if raw_first else 'second'}, {kind}: " + " / ".join(row))
    print("expanded or joined, then read: " + " / ".join(t.__name__ for t in cases.ELEMENT_TYPES))
    for case, make in cases.JOINED_OR_MOVED.items():
        row = []
        for zero_type in cases.ELEMENT_TYPES:
            model = make(zero_type)
            row.append(steps(lambda: model, cases.model_feeds(model, zero_type)))
        print(f"{case}: " + " / ".join(row))


if __name__ == "__main__":
    main()
