"""Random graphs of a uint8 or int8 model input that several readings read and several layers move,
each converted as listed and in other valid orders: one model must give one outcome in every order.

    .venv/bin/python bench/raw_integer_readings.py --seed 9431 [--graphs 300] [--orders 6] [--jobs 2]
        [--timeout 60] [--quiet]

Case i of seed S is drawn from "S-i": x [1, 3, 4, 4] of uint8 or int8 read by 2-3 readings drawn
among a DequantizeLinear with one pair, one with three scales along the channels (of x or of an
Identity of x), a QLinearAdd reading x as both operands with two pairs and a QLinearMatMul reading x
as both operands, b with four scales along its columns (each reading's scales and zero points drawn
of its own); 0-3 moves of x drawn among Pad, Transpose, Concat of x
with itself, Slice, a spatial MaxPool and Identity, each a model output as it is or read by a
DequantizeLinear of its own pair; one graph in five also an Add of x and 1 as a model output
(refused: it computes from integers a reading gives a pair to). Each graph is converted as listed
and in --orders other valid orders (each node still after the nodes that make its inputs) drawn
from its name, the outcomes compared as bench/shuffled_onnx_graphs.py compares them: a list in
order is imported as listed, so "layers in another order" is no other outcome; "orders differ"
counts the graphs of another import graph, another line, or one order converting and another
refused, each printed with its name.
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import random  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

from forked_runs import forked_runs  # noqa: E402
from shuffled_onnx_graphs import FARTHER, compared, converted, shown_outcome, valid_orders  # noqa: E402

KINDS = {np.uint8: (TensorProto.UINT8, 0, 255), np.int8: (TensorProto.INT8, -128, 127)}
OUTCOMES = ["converted alike", "refused alike", "layers in another order", "orders differ", "one order", "crash"]


def graph(seed):
    """The case's model."""
    pick = random.Random(seed)
    zero_type = pick.choice(list(KINDS))
    kind, low, high = KINDS[zero_type]
    constants, nodes, outputs = [], [], {}

    def pair(name):
        constants.extend([(name + "_scale", np.float32(pick.choice([0.01, 0.02, 0.05]))),
                          (name + "_zero", zero_type(pick.randint(low, high)))])
        return [name + "_scale", name + "_zero"]

    def scales(name, count):
        """Scales and zero points drawn for `count` slices, each reading's its own."""
        constants.extend([(name + "_scale", np.float32([pick.choice([0.01, 0.02, 0.04]) for _ in range(count)])),
                          (name + "_zero", zero_type([pick.randint(low, high) for _ in range(count)]))])
        return [name + "_scale", name + "_zero"]

    def dequantized(tensor, output, **attributes):
        nodes.append(helper.make_node("DequantizeLinear", [tensor] + pair("p_" + output), [output], **attributes))
        outputs[output] = TensorProto.FLOAT

    for number in range(pick.randint(2, 3)):
        output = "y%d" % number
        reading = pick.choice(["one pair", "three scales", "QLinearAdd", "three scales of an Identity",
                               "QLinearMatMul by columns"])
        if reading == "one pair":
            dequantized("x", output)
        elif reading.startswith("three scales"):
            read = "x"
            if reading == "three scales of an Identity":
                read = "i" + output
                nodes.append(helper.make_node("Identity", ["x"], [read]))
            scales(output, 3)
            nodes.append(helper.make_node("DequantizeLinear", [read, output + "_scale", output + "_zero"], [output],
                                          axis=1))
            outputs[output] = TensorProto.FLOAT
        elif reading == "QLinearMatMul by columns":
            inputs = ["x"] + pair("a_" + output) + ["x"] + scales("b_" + output, 4) + pair("s_" + output)
            nodes.append(helper.make_node("QLinearMatMul", inputs, ["q" + output]))
            dequantized("q" + output, output)
        else:
            inputs = ["x"] + pair("a_" + output) + ["x"] + pair("b_" + output) + pair("s_" + output)
            nodes.append(helper.make_node("QLinearAdd", inputs, ["q" + output], domain="com.microsoft"))
            dequantized("q" + output, output)
    constants.extend([("pads", np.int64([0, 0, 1, 1, 0, 0, 1, 1])), ("starts", np.int64([1])),
                      ("ends", np.int64([3])), ("axes", np.int64([2]))])
    for number in range(pick.randint(0, 3)):
        moved = "m%d" % number
        move = pick.choice(["Pad", "Transpose", "Concat", "Slice", "MaxPool", "Identity"])
        inputs = {"Pad": ["x", "pads"], "Concat": ["x", "x"], "Slice": ["x", "starts", "ends", "axes"]}.get(move, ["x"])
        attributes = {"Transpose": {"perm": [0, 2, 3, 1]}, "Concat": {"axis": 3},
                      "MaxPool": {"kernel_shape": [2, 2]}}.get(move, {})
        nodes.append(helper.make_node(move, inputs, [moved], **attributes))
        if pick.random() < 0.5:
            outputs[moved] = kind
        else:
            dequantized(moved, "d" + moved)
    if pick.random() < 0.2:
        constants.append(("one", zero_type(1)))
        nodes.append(helper.make_node("Add", ["x", "one"], ["r"]))
        outputs["r"] = kind
    model_graph = helper.make_graph(
        nodes, "g", [helper.make_tensor_value_info("x", kind, [1, 3, 4, 4])],
        [helper.make_tensor_value_info(name, element, None) for name, element in outputs.items()],
        [numpy_helper.from_array(np.asarray(value), name) for name, value in constants])
    return helper.make_model(model_graph, opset_imports=[helper.make_opsetid("", 14),
                                                         helper.make_opsetid("com.microsoft", 1)])


def orders_case(task):
    folder = Path(task["folder"])
    model = graph(task["seed"])
    models = [model] + valid_orders(model, task["seed"], task["orders"])
    made = [converted(each, folder / ("%s_%d.onnx" % (task["seed"], number))) for number, each in enumerate(models)]
    if len(made) == 1:
        return {"outcome": "one order"}
    farthest = max(made[1:], key=lambda other: FARTHER.index(compared(made[0], other)))
    how = compared(made[0], farthest)
    if how in FARTHER[3:]:
        return {"outcome": "orders differ", "how": how, "listed": made[0], "other": farthest}
    if how == "layers in another order":
        return {"outcome": how}
    return {"outcome": "converted alike" if made[0][0] == "file" else "refused alike"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=300)
    parser.add_argument("--orders", type=int, default=6)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--quiet", action="store_true", help="counts only")
    args = parser.parse_args()
    counts = collections.Counter()
    with tempfile.TemporaryDirectory() as folder:
        tasks = [{"seed": "%s-%d" % (args.seed, i), "folder": folder, "orders": args.orders}
                 for i in range(args.graphs)]
        for task, result in forked_runs(orders_case, tasks, jobs=args.jobs, timeout=args.timeout):
            counts[result["outcome"] if result["outcome"] in OUTCOMES else "crash"] += 1
            if result["outcome"] == "orders differ" and not args.quiet:
                print("%s: %s\n  listed: %s\n  other:  %s" % (task["seed"], result["how"],
                                                             shown_outcome(result["listed"]),
                                                             shown_outcome(result["other"])), flush=True)
            elif result["outcome"] not in OUTCOMES and not args.quiet:
                print("%s: %s %s" % (task["seed"], result["outcome"], result.get("detail", "")[:300]), flush=True)
    print("| graphs | %s |" % " | ".join(OUTCOMES))
    print("| ---: |" + " ---: |" * len(OUTCOMES))
    print("| %d | %s |" % (args.graphs, " | ".join(str(counts[o]) for o in OUTCOMES)))


if __name__ == "__main__":
    main()
