"""TFLite geometry swept against LiteRT: pooling windows and strides, convolution strides and
dilations, broadcasts of ADD and MUL operands, resize sizes. Each case is a one-operator model
(tests/tflite_reader/op_models.py); the converter should refuse exactly what LiteRT refuses or
runs to an output without values, and give LiteRT's numbers (through the tests' evaluator) for
the rest. LiteRT runs with its default delegate.

Transposed convolutions over every output size, stride (up to 32768) and padding are swept apart:
against LiteRT's own kernels (no delegate) and, where the tflite-micro package is installed, TFLite
Micro. The file should give LiteRT's numbers where its kernels run it and TFLite Micro's, after one
warning line, where they refuse it.

    .venv/bin/python bench/tflite_geometry_sweep.py [--seed 1] [--broadcasts 400]

Prints one row per operator family: cases, both run (numbers within 1e-4), both refuse, and the
disagreements; then the transposed convolutions' table; then each disagreement.
"""
import argparse
import collections
import contextlib
import io
import itertools
import random
import sys
import warnings
from pathlib import Path

import numpy as np
from ai_edge_litert.interpreter import Interpreter, OpResolverType

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "tflite_reader"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests"))
sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from op_models import build, op, t  # noqa: E402

SIDES = [-2, -1, 0, 1, 2, 3, 9]


def pools():
    for code, padding, h, w, stride in itertools.product(["MAX_POOL_2D", "AVERAGE_POOL_2D"], ["SAME", "VALID"], SIDES,
                                                         SIDES, [-1, 0, 1, 2, 3]):
        yield "%s %s %dx%d /%d" % (code, padding, h, w, stride), build(
            {"x": t([1, 8, 8, 2]), "y": t([1, 1, 1, 2])},
            [op(code, ["x"], ["y"], "Pool2DOptions", padding=padding, filter_height=h, filter_width=w, stride_h=stride,
                stride_w=1)])


def convs():
    rng = np.random.default_rng(3)
    for code, padding, dilation, stride in itertools.product(["CONV_2D", "DEPTHWISE_CONV_2D"], ["SAME", "VALID"],
                                                             [-1, 0, 1, 2], [-1, 0, 1, 2]):
        depthwise = code == "DEPTHWISE_CONV_2D"
        shape = [1, 3, 3, 2] if depthwise else [3, 3, 3, 2]
        channels = 2 if depthwise else 3
        options = "DepthwiseConv2DOptions" if depthwise else "Conv2DOptions"
        yield "%s %s dilation %d stride %d" % (code, padding, dilation, stride), build(
            {"x": t([1, 8, 8, 2]), "w": t(shape, data=rng.uniform(-1, 1, shape).astype(np.float32)),
             "b": t([channels], data=[0.5] * channels), "y": t([1, 8, 8, channels])},
            [op(code, ["x", "w", "b"], ["y"], options, padding=padding, stride_h=stride, stride_w=1,
                dilation_h_factor=1, dilation_w_factor=dilation)])


def broadcasts(seed, count):
    pick = random.Random(seed)
    for _ in range(count):
        x = [pick.choice([1, 2, 3]) for _ in range(pick.randint(1, 4))]
        c = [pick.choice([1, 2, 3]) for _ in range(pick.randint(1, 4))]
        code = pick.choice(["ADD", "MUL"])
        yield "%s %s %s" % (code, x, c), build(
            {"x": t(x), "c": t(c, data=np.arange(1, np.prod(c) + 1, dtype=np.float32)), "y": t(x)},
            [op(code, ["x", "c"], ["y"], code.title() + "Options")])


def resizes():
    for code, sizes in itertools.product(["RESIZE_BILINEAR", "RESIZE_NEAREST_NEIGHBOR"],
                                         [[h, w] for h in (-1, 0, 1, 5) for w in (-1, 0, 1, 5)] + [[5], [5, 5, 5]]):
        options = "ResizeBilinearOptions" if code == "RESIZE_BILINEAR" else "ResizeNearestNeighborOptions"
        yield "%s %s" % (code, sizes), build(
            {"x": t([1, 3, 4, 2]), "size": t([len(sizes)], "INT32", sizes), "y": t([1, 1, 1, 2])},
            [op(code, ["x", "size"], ["y"], options)])


TRANSPOSED_STRIDES = [1, 2, 3, 4, 32767, 32768]


def transposed():
    """TRANSPOSE_CONV over every output size along one axis, 3 wide along the other (which its
    stride of 1 gives back), for inputs of 1 to 5 along the swept axis; a 3 x 2 kernel."""
    rng = np.random.default_rng(4)
    w = rng.uniform(-1, 1, [2, 3, 2, 2]).astype(np.float32)
    for axis, padding, stride, size, out in itertools.product(["height", "width"], ["SAME", "VALID"],
                                                              TRANSPOSED_STRIDES, [1, 2, 4, 5], range(1, 13)):
        window = {"height": 3, "width": 2}
        other = 3 if padding == "SAME" else 3 + window["width" if axis == "height" else "height"] - 1
        in_hw, out_hw = ([size, 3], [out, other]) if axis == "height" else ([3, size], [other, out])
        strides = [stride, 1] if axis == "height" else [1, stride]
        yield "TRANSPOSE_CONV %s %s stride %d: %d -> %d" % (padding, axis, stride, size, out), build(
            {"shape": t([4], "INT32", [1, *out_hw, 2]), "w": t([2, 3, 2, 2], data=w), "x": t([1, *in_hw, 2]),
             "b": t([2], data=[0.25, -0.5]), "y": t([1, *out_hw, 2])},
            [op("TRANSPOSE_CONV", ["shape", "w", "x", "b"], ["y"], "TransposeConvOptions", padding=padding,
                stride_h=strides[0], stride_w=strides[1])])


def litert_kernels_output(model, x):
    """The output of LiteRT's own kernels (no delegate), or None where they refuse."""
    try:
        interpreter = Interpreter(model_content=bytes(model),
                                  experimental_op_resolver_type=OpResolverType.BUILTIN_WITHOUT_DEFAULT_DELEGATES)
        interpreter.allocate_tensors()
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
        interpreter.invoke()
    except RuntimeError:
        return None
    return interpreter.get_tensor(interpreter.get_output_details()[0]["index"])


def micro_output(model, x):
    """TFLite Micro's output, where the tflite-micro package is installed (else None)."""
    try:
        from tflite_micro.python.tflite_micro import runtime
    except ImportError:
        return None
    interpreter = runtime.Interpreter.from_bytes(bytes(model))
    interpreter.set_input(x, 0)
    interpreter.invoke()
    return interpreter.get_output(0)


def same_numbers(actual, expected):
    return (not isinstance(actual, str) and actual is not None and expected is not None
            and actual.shape == expected.shape and np.allclose(actual, expected, rtol=1e-4, atol=1e-4))


def transposed_sweep():
    """Each TRANSPOSE_CONV case against LiteRT's kernels and TFLite Micro: the converted file should
    give LiteRT's numbers where its kernels run, TFLite Micro's (after the one warning line) where
    they refuse. Prints the counts and lists the cases that give neither."""
    counts, disagreements = collections.Counter(), []
    rng = np.random.default_rng(5)
    for name, model in transposed():
        shape = Interpreter(model_content=bytes(model)).get_input_details()[0]["shape"]
        x = rng.standard_normal(shape).astype(np.float32)
        printed = io.StringIO()
        actual = ours(model, x, printed)
        warned = "it is computed as TFLite Micro runs it" in printed.getvalue()
        litert, micro = litert_kernels_output(model, x), micro_output(model, x)
        kind = "LiteRT runs" if litert is not None else "LiteRT refuses"
        counts[kind] += 1
        counts[kind, "warned"] += warned
        counts[kind, "LiteRT's numbers"] += same_numbers(actual, litert)
        counts[kind, "TFLite Micro's numbers"] += same_numbers(actual, micro)
        if not same_numbers(actual, litert if litert is not None else micro) or warned != (litert is None):
            disagreements.append((name, kind, "warned" if warned else "", actual if isinstance(actual, str) else ""))
    print("| TRANSPOSE_CONV cases | cases | warned | LiteRT's numbers | TFLite Micro's numbers |\n"
          "| --- | ---: | ---: | ---: | ---: |")
    for kind in ("LiteRT runs", "LiteRT refuses"):
        print("| %s | %d | %d | %d | %d |" % (kind, counts[kind], counts[kind, "warned"], counts[kind, "LiteRT's numbers"],
                                             counts[kind, "TFLite Micro's numbers"]))
    return disagreements


def litert_output(model, x):
    """LiteRT's output for x, or None where it refuses or gives no values."""
    try:
        interpreter = Interpreter(model_content=bytes(model))
        interpreter.allocate_tensors()
        interpreter.set_tensor(interpreter.get_input_details()[0]["index"], x)
        interpreter.invoke()
    except (RuntimeError, ValueError):
        return None
    out = interpreter.get_tensor(interpreter.get_output_details()[0]["index"])
    return out if out.size else None


def ours(model, x, printed=None):
    """The converted model's output for x through the tests' evaluator, the refusal's text, or
    "written" for a file the evaluator cannot run; what the conversion prints goes to `printed`."""
    from convert import ExportGraph
    from kfm_eval import evaluate
    from zorvane_kfm.model_writer import ZorvaneExporter
    from zorvane_kfm.tflite_reader import TFLiteImporter

    try:
        with contextlib.redirect_stdout(printed or io.StringIO()):
            graph, inputs, outputs = TFLiteImporter(bytes(model)).run()
            written = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="model").run()
    except Exception as error:  # every refusal is an outcome here
        return "%s: %s" % (type(error).__name__, error)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return evaluate(written, {inputs[0]: x})[outputs[0]]
    except Exception:  # a file the evaluator cannot run is a disagreement
        return None


def sweep(family, cases):
    counts = {"cases": 0, "both run": 0, "both refuse": 0}
    disagreements = []
    rng = np.random.default_rng(5)
    for name, model in cases:
        shape = Interpreter(model_content=bytes(model)).get_input_details()[0]["shape"]
        x = rng.standard_normal(shape).astype(np.float32)
        expected, actual = litert_output(model, x), ours(model, x)
        counts["cases"] += 1
        if actual is None:
            disagreements.append((name, "LiteRT " + ("refuses" if expected is None else "runs"), "written"))
        elif expected is None and isinstance(actual, str):
            counts["both refuse"] += 1
        elif expected is not None and not isinstance(actual, str) and actual.shape == expected.shape and np.allclose(
                actual, expected, rtol=1e-4, atol=1e-4):
            counts["both run"] += 1
        else:
            disagreements.append((name, "LiteRT " + ("refuses" if expected is None else "runs"),
                                  actual if isinstance(actual, str) else "converts"))
    print("| %s | %d | %d | %d | %d |" % (family, counts["cases"], counts["both run"], counts["both refuse"],
                                          len(disagreements)))
    return disagreements


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--broadcasts", type=int, default=400)
    args = parser.parse_args()
    print("| family | cases | both run | both refuse | disagree |\n| --- | ---: | ---: | ---: | ---: |")
    disagreements = []
    for family, cases in [("pooling", pools()), ("convolution", convs()),
                          ("broadcast", broadcasts(args.seed, args.broadcasts)), ("resize", resizes())]:
        disagreements += sweep(family, cases)
    disagreements += transposed_sweep()
    for line in disagreements:
        print("  ".join(str(part) for part in line))


if __name__ == "__main__":
    main()
