"""A campaign of random ONNX graphs quantized by onnxruntime's quantizer, every float tensor the
nodes make also a model output, against the tests' reference on every output (tests/onnx_reference.py:
onnxruntime, with exact integer products where the graph has any).

    .venv/bin/python bench/qdq_random_graphs.py --seed 1 [--graphs 300] [--jobs 2] [--timeout 60] [--show]
        [--weight-ends] [--qoperator] [--orders N]

Case i of seed S is the float graph of bench/random_onnx_graphs.py for the seed "S-i" (a graph the
generator quantized itself is passed over), with its intermediate float tensors listed as model
outputs, quantized by quantize_static (QDQ, uint8 activations and int8 weights, calibrated on the
case's input). Outcomes as in bench/random_graphs.py, per graph: "wrong" when any output is off by
more than three steps of the coarsest activation scale in the graph; the kinds of wrong results and
refusals (--show) follow the counts, then how many conversions were refused for a Pad whose fill value
is computed at run time (which padded with 0 and a warning before). With --weight-ends, half the scales
that a DequantizeLinear of int8 constants (weights) reads get one entry of 0, a negative one or 1e-40
(below float32's normal numbers), drawn from the case's seed, after the quantizer; a Conv's or Gemm's
bias is then read with the product of its input's and its weights' scales, as the quantizer writes it.
With --qoperator the quantizer writes its QOperator format (QLinearConv, QLinearMatMul, QGemm and the
other QLinear operators) instead; --weight-ends then also changes the weight scales those read.
Each quantized graph is also converted with its nodes in --orders other valid orders (1 by default); the
cases whose outcome or refusal line differs there are counted and listed ("orders differ").
"""
import os

os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

import argparse  # noqa: E402
import collections  # noqa: E402
import io  # noqa: E402
import re  # noqa: E402
import sys  # noqa: E402
import tempfile  # noqa: E402
from pathlib import Path  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, numpy_helper  # noqa: E402

import graph_outcomes as outcomes  # noqa: E402
import random_onnx_graphs  # noqa: E402
from onnx_cases import as_held, input_fed, input_value  # noqa: E402
from onnx_node_suite import channels_last as onnx_layout  # noqa: E402
from onnx_reference import reference_session  # noqa: E402

OUTCOMES = ["right", "refused", "wrong", "unchecked", "crash", "invalid", "skipped"]
STEPS = 3
# The refusal of a Pad whose fill value is computed at run time.
RUN_TIME_FILL = "reads its fill value from"


def with_intermediate_outputs(model):
    """The model with every float tensor a node makes listed as an output after its own."""
    inferred = onnx.shape_inference.infer_shapes(model)
    listed = {output.name for output in model.graph.output}
    for info in inferred.graph.value_info:
        if info.name not in listed and info.type.tensor_type.elem_type == TensorProto.FLOAT:
            model.graph.output.append(info)
    return model


def quantized(model, x, folder, seed, quant_format="QDQ"):
    from onnxruntime.quantization import CalibrationDataReader, QuantFormat, QuantType, quantize_static

    class Reader(CalibrationDataReader):
        def __init__(self):
            self.feeds = iter([{"x": x}])

        def get_next(self):
            return next(self.feeds, None)

    float_path, path = Path(folder) / ("%s_float.onnx" % seed), Path(folder) / ("%s_qdq.onnx" % seed)
    onnx.save(model, str(float_path))
    quantize_static(str(float_path), str(path), Reader(), quant_format=getattr(QuantFormat, quant_format),
                    activation_type=QuantType.QUInt8, weight_type=QuantType.QInt8)
    float_path.unlink()
    return path


WEIGHT_ENDS = {"scale 0": lambda scale: 0.0, "negative scale": lambda scale: -scale,
               "scale 1e-40": lambda scale: 1e-40}
# The QLinear operators that read constant weights at input 3 with the scale at input 4.
WEIGHT_READERS = ("QLinearConv", "QLinearMatMul", "QGemm")


def with_weight_ends(model, seed):
    """The model with half the scales of its int8 constants (weights) holding one extreme entry; the
    scales of a Conv's or Gemm's int32 bias follow, the product of its input's and its weights' as the
    quantizer writes them (onnxruntime's fused operators read a bias with that product, whatever its
    own scales)."""
    rng = np.random.default_rng(list(seed.encode()))
    initializers = {t.name: t for t in model.graph.initializer}
    dequantized = {node.output[0]: node for node in model.graph.node if node.op_type == "DequantizeLinear"}
    quantizing = {node.input[1] for node in model.graph.node if node.op_type == "QuantizeLinear"}
    weight_scales = {(node.input[0], node.input[1]) for node in dequantized.values()} | {
        (node.input[3], node.input[4]) for node in model.graph.node if node.op_type in WEIGHT_READERS}
    scales = sorted({scale for weights, scale in weight_scales if weights in initializers and scale in initializers
                     and initializers[weights].data_type == TensorProto.INT8} - quantizing)
    for name in scales:
        if rng.random() < 0.5:
            continue
        scale = numpy_helper.to_array(initializers[name]).copy()
        entry = rng.integers(scale.size)
        kind = sorted(WEIGHT_ENDS)[rng.integers(len(WEIGHT_ENDS))]
        scale.reshape(-1)[entry] = WEIGHT_ENDS[kind](scale.reshape(-1)[entry])
        initializers[name].CopyFrom(numpy_helper.from_array(scale, name))
    for node in model.graph.node:
        operands = [dequantized.get(name) for name in node.input[:3]]
        if node.op_type not in ("Conv", "Gemm") or len(operands) < 3 or None in operands or \
                not all(dequant.input[1] in initializers for dequant in operands):
            continue
        x_scale, w_scale, bias_scale = (numpy_helper.to_array(initializers[dequant.input[1]]) for dequant in operands)
        product = (x_scale.astype(np.float32) * w_scale).astype(np.float32)
        name = operands[2].input[1]
        initializers[name].CopyFrom(numpy_helper.from_array(product.reshape(bias_scale.shape), name))
    return model


def coarsest_step(model):
    """The largest scale of a uint8 activation in the quantized model."""
    initializers = {t.name: t for t in model.graph.initializer}
    scales = [float(np.max(numpy_helper.to_array(initializers[node.input[1]]))) for node in model.graph.node
              if node.op_type == "QuantizeLinear" and node.input[1] in initializers]
    return max(scales, default=0.0)


def qdq_case(task):
    seed = task["seed"]
    model, generator_quantized = random_onnx_graphs.graph(seed)
    if generator_quantized:
        return {"outcome": "skipped"}
    x = input_value(model, seed)
    path = quantized(with_intermediate_outputs(model), x, task["folder"], seed, task["quant_format"])
    model = onnx.load(str(path))
    if task["weight_ends"]:
        model = with_weight_ends(model, seed)
    model = outcomes.ordered(model, task)
    if model is None:
        path.unlink()
        return dict(outcomes.ONE_ORDER)
    onnx.save(model, str(path))

    def run(m, feed):
        return reference_session(m).run(None, {"x": feed})

    expected = outcomes.reference(run, model, x)
    if isinstance(expected, dict):
        return expected
    printed = io.StringIO()
    made = outcomes.converted_or_outcome(path, printed, onnx_options={"input_format": "none", "default_shape": None})
    path.unlink()
    if isinstance(made, dict):
        return dict(made, run_time_fill=RUN_TIME_FILL in made.get("line", ""))
    kfm, graph, outputs = made
    actual = outcomes.evaluated(kfm, {"x": input_fed(model, x, graph)})
    if "outcome" in actual:
        return actual
    step = STEPS * coarsest_step(model)
    for name, wanted in zip(outputs, expected):
        if name not in actual:
            return {"outcome": "wrong", "detail": "output %s is not an output of the file" % name}
        record = graph.nodes[name]
        layout = lambda value: onnx_layout(as_held(value, record), record,  # noqa: E731
                                           lambda node: node.get("format") == "nhwc")
        wrong = outcomes.difference(np.float32(actual[name]), wanted, [layout], step)
        if wrong:
            return {"outcome": "wrong", "detail": "%s (%d outputs)" % (wrong, len(outputs))}
    return {"outcome": "right"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", required=True)
    parser.add_argument("--graphs", type=int, default=300)
    parser.add_argument("--jobs", type=int, default=2)
    parser.add_argument("--timeout", type=float, default=60)
    parser.add_argument("--show", action="store_true", help="list the kinds of refusals too")
    parser.add_argument("--weight-ends", action="store_true",
                        help="scales of constant weights with an entry of 0, negative or 1e-40")
    parser.add_argument("--qoperator", action="store_true",
                        help="the quantizer's QOperator format (QLinearConv, QLinearMatMul, QGemm, ...) for QDQ")
    parser.add_argument("--orders", type=int, default=1,
                        help="other valid orders each graph is also converted in (graph_outcomes.in_orders)")
    args = parser.parse_args()
    seeds = ["%s-%d" % (args.seed, i) for i in range(args.graphs)]
    counts, kinds, run_time_fills, differing = collections.Counter(), collections.defaultdict(list), 0, []
    with tempfile.TemporaryDirectory() as folder:
        tasks = [{"seed": seed, "folder": folder, "weight_ends": args.weight_ends,
                  "quant_format": "QOperator" if args.qoperator else "QDQ"} for seed in seeds]
        runs = outcomes.in_orders(qdq_case, tasks, orders=args.orders, jobs=args.jobs, timeout=args.timeout)
        for task, result in runs:
            counts[result["outcome"]] += 1
            if outcomes.orders_differ(result):
                differing.append(outcomes.order_line(task["seed"], result))
            run_time_fills += bool(result.get("run_time_fill"))
            kind = re.sub(r"\d+(\.\d+)?(e-?\d+)?", "N", result.get("detail", ""))[:100]
            kinds[(result["outcome"], kind)].append((task["seed"], result.get("detail", "")))
    print("| graphs | %s |" % " | ".join(OUTCOMES))
    print("| ---: |" + " ---: |" * len(OUTCOMES))
    print("| %d | %s |" % (len(seeds), " | ".join(str(counts[o]) for o in OUTCOMES)))
    for (outcome, kind), cases in sorted(kinds.items(), key=lambda item: (item[0][0], -len(item[1]))):
        if outcome in ("wrong", "crash", "unchecked") or (outcome == "refused" and args.show):
            print("    %-8s %4d  %s  (cases %s; first: %s)" % (outcome, len(cases), kind,
                                                          " ".join(c[0] for c in cases[:4]), cases[0][1][:160]))
    print("pads refused for a fill value computed at run time: %d" % run_time_fills)
    print("orders differ (another outcome or line in another valid order): %d" % len(differing))
    for line in differing:
        print(line)


if __name__ == "__main__":
    main()
