"""Seeded ONNX models whose input order the converter decides, float and QDQ twins side by side.

    .venv/bin/python bench/onnx_input_order_cases.py [N] [--seed FIRST] [--root CHECKOUT] [--out FILE.json]

Each case is an input, channels-first or channels-last behind a Transpose to channels-first (that
Transpose's result a model output too in some), read through a chain of 0-3 layers that copy its
layout (Add, Mul or Sub of a constant of one value per channel or of the whole shape, either operand
first; Relu, Sigmoid, Softmax over the channels, a zero Pad of height and width, a Slice that drops
the first row, a Concat with its own Relu), then by one
convolution, two convolutions added, a convolution and a Flatten, or the sum of the data and its
convolution, either operand first; onnxruntime's quantize_static makes its QDQ twin (uint8
activations, int8 weights). Every case is converted by the converter of CHECKOUT (this one by
default) and run by the tests' evaluator against onnxruntime (float within 1e-4 of the magnitude,
QDQ within 2 output steps). The summary counts the written input orders, the input-order lines, the
QDQ inputs written in another order than their float twin's and the QDQ models whose outputs are
written in other shapes than their float twin's.
"""
import argparse
import contextlib
import io
import json
import random
import sys
import tempfile
from pathlib import Path

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper


def checkout():
    """The checkout named by --root, read before the converter is imported."""
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--root", type=Path, default=Path(__file__).resolve().parents[1])
    return parser.parse_known_args()[0].root.resolve()


ROOT = checkout()
sys.path[:0] = [str(ROOT / "tools"), str(ROOT / "tests")]

import convert  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402

TO_NHWC = [0, 2, 3, 1]


def case(seed):
    """(float model, input shape, text) of `seed`."""
    pick = random.Random(seed)
    rng = np.random.default_rng(seed)
    channels, height, width = pick.randint(2, 4), pick.randint(4, 7), pick.randint(4, 7)
    last = pick.random() < 0.5
    nodes, weights = [], []

    def constant(shape, low=-1.0, high=1.0):
        name = "c%d" % len(weights)
        weights.append(numpy_helper.from_array(rng.uniform(low, high, shape).astype(np.float32), name))
        return name

    source, text, outputs = "x", ["channels-last" if last else "channels-first"], []
    if last:
        nodes.append(helper.make_node("Transpose", ["x"], ["t"], perm=[0, 3, 1, 2]))
        source = "t"
        if pick.random() < 0.25:
            outputs.append("t")
            text.append("(an output)")
    width_now, image = channels, [height, width]

    def ordered(pair):
        """`pair`, or the other way round, and the text of the order taken."""
        swapped = pick.random() < 0.5
        return (pair[::-1] if swapped else pair), ("second" if swapped else "first")

    for i in range(pick.randint(0, 3)):
        op = pick.choice(["Add", "Mul", "Sub", "Relu", "Sigmoid", "Softmax", "Pad", "Slice", "Concat"])
        out = "h%d" % i
        if op in ("Relu", "Sigmoid", "Softmax"):
            nodes.append(helper.make_node(op, [source], [out], **({"axis": 1} if op == "Softmax" else {})))
        elif op == "Slice":
            bounds = [1, image[0]]  # drops the first row
            for key, value in zip(("s", "e", "a"), (bounds[:1], bounds[1:], [2])):
                weights.append(numpy_helper.from_array(np.array(value, np.int64), out + key))
            nodes.append(helper.make_node("Slice", [source, out + "s", out + "e", out + "a"], [out]))
            image = [image[0] - 1, image[1]]
        elif op == "Pad":
            amounts = [0, 0] + [pick.randint(0, 1) for _ in range(2)] + [0, 0] + [pick.randint(0, 1) for _ in range(2)]
            weights.append(numpy_helper.from_array(np.array(amounts, np.int64), out + "p"))
            nodes.append(helper.make_node("Pad", [source, out + "p"], [out]))
            image = [image[0] + amounts[2] + amounts[6], image[1] + amounts[3] + amounts[7]]
        elif op == "Concat":
            nodes.append(helper.make_node("Relu", [source], [out + "r"]))
            nodes.append(helper.make_node("Concat", [source, out + "r"], [out], axis=1))
            width_now *= 2
        else:
            whole = pick.random() < 0.3
            shape_of_c = [1, width_now, *image] if whole else [1, width_now, 1, 1]
            operands, order = ordered([source, constant(shape_of_c, 0.5, 1.5)])
            nodes.append(helper.make_node(op, operands, [out]))
            op += " (%s, data %s)" % ("whole shape" if whole else "per channel", order)
        text.append(op)
        source = out
    reader = pick.choice(["conv", "convs", "conv+flatten", "conv+add"])
    filters = width_now if reader == "conv+add" else 2
    nodes.append(helper.make_node("Conv", [source, constant([filters, width_now, 1, 1])], ["y"]))
    outputs.append("y")
    if reader == "convs":
        nodes[-1].output[0] = "a"
        nodes.append(helper.make_node("Conv", [source, constant([2, width_now, 1, 1])], ["b"]))
        nodes.append(helper.make_node("Add", ["a", "b"], ["y"]))
    elif reader == "conv+flatten":
        nodes.append(helper.make_node("Flatten", [source], ["f"]))
        outputs.append("f")
    elif reader == "conv+add":
        nodes[-1].output[0] = "a"
        operands, order = ordered([source, "a"])
        nodes.append(helper.make_node("Add", operands, ["y"]))
        reader += " (data %s)" % order
    text.append(reader)
    shape = [1, height, width, channels] if last else [1, channels, height, width]
    graph = helper.make_graph(nodes, "case%d" % seed, [helper.make_tensor_value_info("x", TensorProto.FLOAT, shape)],
                              [helper.make_tensor_value_info(name, TensorProto.FLOAT, None) for name in outputs],
                              weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], ir_version=8), shape, " ".join(text)


def quantized(float_path, path, shape, seed):
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            rng = np.random.default_rng(seed)
            self.feeds = iter([{"x": rng.standard_normal(shape).astype(np.float32)} for _ in range(4)])

        def get_next(self):
            return next(self.feeds, None)

    with contextlib.redirect_stdout(io.StringIO()), contextlib.redirect_stderr(io.StringIO()):
        quantize_static(str(float_path), str(path), Reader(), quant_format=QuantFormat.QDQ,
                        activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)


def output_steps(path):
    """The scale of the dequantize that gives each output, by output name."""
    model = onnx.load(str(path))
    scales = {tensor.name: numpy_helper.to_array(tensor).item() for tensor in model.graph.initializer
              if tensor.data_type == TensorProto.FLOAT and list(tensor.dims) in ([], [1])}
    return {node.output[0]: scales.get(node.input[1], 0.0) for node in model.graph.node
            if node.op_type == "DequantizeLinear"}


def outcome(path, shape, steps=None):
    """Written input shape, input-order line or None, and whether the numbers are right."""
    printed = io.StringIO()
    with contextlib.redirect_stdout(printed):
        graph, inputs, outputs = convert.import_model(str(path))
        kfm_bytes = ZorvaneExporter(convert.ExportGraph(graph, inputs, outputs), name="case").run()
    lines = [line for line in printed.getvalue().splitlines() if line.startswith("WARNING: Input")]
    written = list(graph.nodes["x"]["output_shape"])
    x = np.random.default_rng(1).standard_normal(shape).astype(np.float32)
    session = reference_session(path)
    names = [output.name for output in session.get_outputs()]
    expected = dict(zip(names, session.run(None, {"x": x})))
    perms = [list(p) for p in ([0, 1, 2, 3], TO_NHWC, [0, 3, 1, 2]) if [shape[a] for a in p] == written]
    right = False
    for perm in perms:
        actual = evaluate(kfm_bytes, {"x": x.transpose(perm)})
        ok = True
        for name in names:
            want, got = expected[name], actual[name]
            # a 4-D output is written in its own order or channels-last; a cube's shape does not tell which
            wants = [want, want.transpose(TO_NHWC)] if want.ndim == 4 else [want]
            atol = 2.01 * steps.get(name, 0) if steps else 1e-4 * max(1.0, float(np.abs(want).max()))
            ok = ok and any(got.shape == w.shape and bool(np.all(np.abs(got - w) <= atol)) for w in wants)
        right = right or ok
    shapes = [list(graph.nodes[name]["output_shape"]) for name in outputs]
    return {"written": written, "line": lines[0] if lines else None, "right": right, "outputs": shapes}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("count", nargs="?", type=int, default=200)
    parser.add_argument("--seed", type=int, default=0, help="the first case's seed")
    parser.add_argument("--root", help="the checkout whose converter runs (default: this one)")
    parser.add_argument("--out")
    args = parser.parse_args()
    results = {}
    with tempfile.TemporaryDirectory() as folder:
        for seed in range(args.seed, args.seed + args.count):
            model, shape, text = case(seed)
            float_path, qdq_path = Path(folder) / "f.onnx", Path(folder) / "q.onnx"
            onnx.save(model, str(float_path))
            quantized(float_path, qdq_path, shape, seed)
            results[seed] = {"case": text, "shape": shape, "float": outcome(float_path, shape),
                             "qdq": outcome(qdq_path, shape, output_steps(qdq_path))}
    if args.out:
        with open(args.out, "w") as out:
            json.dump(results, out, indent=0)
    summary = {}
    for result in results.values():
        layout = result["case"].split()[0]
        for kind in ("float", "qdq"):
            got = result[kind]
            own = got["written"] == result["shape"]
            order = "own" if own else ("channels-last" if got["written"] == [result["shape"][a] for a in TO_NHWC]
                                       else "other")
            key = "%s %s" % (layout, kind)
            counts = summary.setdefault(key, {"cases": 0, "right": 0, "own": 0, "channels-last": 0, "other": 0,
                                              "lines": 0, "unlike float twin": 0, "outputs unlike float twin": 0})
            counts["cases"] += 1
            counts["right"] += got["right"]
            counts[order] += 1
            counts["lines"] += got["line"] is not None
            counts["unlike float twin"] += kind == "qdq" and got["written"] != result["float"]["written"]
            counts["outputs unlike float twin"] += kind == "qdq" and got["outputs"] != result["float"]["outputs"]
    for key, counts in sorted(summary.items()):
        print(key, counts)


if __name__ == "__main__":
    main()
