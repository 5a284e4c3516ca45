"""Convolutions with a dilation below 1 against LiteRT and TFLite Micro. LiteRT refuses every
such layer; TFLite Micro runs it. Each case is a one-operator model (tests/tflite_reader/op_models.py)
over an 8 x 8 input, its output shape the one TFLite Micro computes; the converted file runs
through the tests' evaluator. TFLite Micro is not a project dependency: give the Python of a venv
that has the `tflite-micro` package.

    .venv/bin/python bench/tflite_low_dilations.py --micro /path/to/venv/bin/python

Prints one row per case: LiteRT's outcome, the converter's (its line, or its largest difference
from TFLite Micro's numbers).
"""
import argparse
import contextlib
import io
import itertools
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests" / "tflite_reader"), str(ROOT / "tests"), str(ROOT / "tools")]
from op_models import build, op, t  # noqa: E402
from tflite_models import converted_output  # noqa: E402

MICRO = r"""
import sys, numpy as np
from tflite_micro.python.tflite_micro import runtime
x = np.load(sys.argv[2])
interpreter = runtime.Interpreter.from_bytes(open(sys.argv[1], "rb").read())
interpreter.set_input(x, 0)
interpreter.invoke()
np.save(sys.argv[3], interpreter.get_output(0))
"""
KERNELS = [(1, 1), (1, 3), (3, 1), (3, 3)]
DILATIONS = [(0, 1), (1, 0), (0, 0), (-1, 1), (0, 2)]


def extent(kernel, dilation):
    return (kernel - 1) * dilation + 1


def conv(code, kernel, dilation, padding):
    rng = np.random.default_rng(5)
    depthwise = code == "DEPTHWISE_CONV_2D"
    shape = [1, *kernel, 2] if depthwise else [3, *kernel, 2]
    channels = 2 if depthwise else 3
    # TFLite Micro takes the output shape from the model: give it the one its padding rule makes.
    out = [8 if padding == "SAME" else 8 - extent(k, d) + 1 for k, d in zip(kernel, dilation)]
    options = dict(padding=padding, stride_h=1, stride_w=1, dilation_h_factor=dilation[0],
                   dilation_w_factor=dilation[1])
    if depthwise:
        options["depth_multiplier"] = 1
    return build({"x": t([1, 8, 8, 2]), "w": t(shape, data=rng.uniform(-1, 1, shape).astype(np.float32)),
                  "b": t([channels], data=rng.uniform(-1, 1, [channels]).astype(np.float32)),
                  "y": t([1, *out, channels])},
                 [op(code, ["x", "w", "b"], ["y"], "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions",
                     **options)])


def litert(model, x):
    from ai_edge_litert.interpreter import Interpreter
    try:
        interpreter = Interpreter(model_content=model)
        interpreter.allocate_tensors()
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
        interpreter.invoke()
    except (RuntimeError, ValueError):
        return "refused"
    return "runs"


def micro(python, model, x, folder):
    paths = [Path(folder) / name for name in ("model.tflite", "x.npy", "y.npy")]
    paths[0].write_bytes(model)
    np.save(paths[1], x)
    subprocess.run([python, "-c", MICRO, *map(str, paths)], check=True, capture_output=True)
    return np.load(paths[2])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--micro", required=True, help="a Python that imports tflite_micro")
    args = parser.parse_args()
    x = np.random.default_rng(1).standard_normal([1, 8, 8, 2]).astype(np.float32)
    print("| operator | kernel | dilation | padding | LiteRT | converter against TFLite Micro |")
    print("| --- | --- | --- | --- | --- | --- |")
    with tempfile.TemporaryDirectory() as folder:
        for code, kernel, dilation, padding in itertools.product(["CONV_2D", "DEPTHWISE_CONV_2D"], KERNELS,
                                                                 DILATIONS, ["SAME", "VALID"]):
            model = conv(code, kernel, dilation, padding)
            expected = micro(args.micro, model, x, folder)
            try:
                with contextlib.redirect_stdout(io.StringIO()):
                    got = converted_output(model, x)
                outcome = "differs by %.3g" % np.abs(got - expected).max() if got.shape == expected.shape else \
                    "shape %s, TFLite Micro's %s" % (list(got.shape), list(expected.shape))
            except ValueError as error:
                outcome = "refused: %s" % error
            print("| %s | %dx%d | %d x %d | %s | %s | %s |" % (code, *kernel, *dilation, padding, litert(model, x),
                                                              outcome), flush=True)


if __name__ == "__main__":
    main()
