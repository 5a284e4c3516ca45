"""Random single quantized products whose constant is read with scales below float32's normal
numbers, against the exact reference (tests/onnx_reference.py) of the model and of its twin with 0 in
those entries.

    .venv/bin/python bench/weight_scales_below_normal.py --seed 1 [--cases 200]
    Another build: OTHER/.venv/bin/python bench/weight_scales_below_normal.py ... (this checkout's
    cases and tools, that build's converter).

Case i of seed S is one of: a QLinearConv of x [1, C, kh, kw] by int8 or uint8 weights [M, C, kh, kw]
with an int32 bias; a QLinearMatMul of x [1, K] by weights [K, N]; a QGemm of x [1, K] by weights
(transB or not) with an int32 bias; a QLinearMatMul of a constant uint8 A [M, K] by x [K, 1]. Zero
points, weights and biases are random; the scales of one or more channels (one scale for A) hold
1e-40 or another value below normal, the others normal; the output's scale is set so that the
largest that some channel read with such a scale can weigh (its entries' distances from the zero
point times 128, plus its bias, times the product of the scales) is a random share from 0.3 to 3
of half a step (the scale no less than 2e-38, within float32's normal numbers). The inputs that reach furthest (each integer 0 or 255 as the sign of its weight,
both ways, one input per channel) decide whether the scale can move an output: where one does,
a refusal is right and a conversion wrong; where none does, the right outcome is the twin's file.
Outcomes per kind: right, refused (where nothing moves, or with another line), wrong, and how many
cases could move; then the lines of the refusals and wrong conversions that are not right.
"""
import argparse
import collections
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent
sys.path.insert(0, str(ROOT))

import numpy as np  # noqa: E402
import onnx  # noqa: E402
from onnx import TensorProto, helper, numpy_helper  # noqa: E402

import graph_outcomes as outcomes  # noqa: E402
from onnx_reference import reference_session  # noqa: E402

KINDS = ["QLinearConv", "QLinearMatMul", "QGemm", "QLinearMatMul, constant A"]
BELOW_NORMAL_LINE = "holds a value below float32's normal numbers, which a file does not hold, and what"
X_SCALE = np.float32(0.05)


def below_normal(rng):
    return np.float32(rng.choice([1e-40, 3e-39, 1e-44, -2e-40, 1.1e-38]))


def product_case(kind, rng):
    """(node inputs and attributes, constants, input shape, constant's shape laid out as [channels,
    entries] with its axes, scale entries) for one random product of `kind`."""
    weight_type = np.int8 if rng.random() < 0.6 else np.uint8
    limits = np.iinfo(weight_type)
    if kind == "QLinearConv":
        m, c, kh, kw = rng.integers(1, 5), rng.integers(1, 4), rng.integers(1, 4), rng.integers(1, 4)
        shape, x_shape, channel_axis = [m, c, kh, kw], [1, c, kh, kw], 0
    elif kind == "QLinearMatMul":
        k, n = rng.integers(1, 7), rng.integers(1, 6)
        shape, x_shape, channel_axis = [k, n], [1, k], 1
    elif kind == "QGemm":
        k, n = rng.integers(1, 7), rng.integers(1, 6)
        trans_b = int(rng.integers(2))
        shape, x_shape, channel_axis = ([n, k] if trans_b else [k, n]), [1, k], 0 if trans_b else 1
    else:
        m, k = rng.integers(1, 4), rng.integers(1, 7)
        weight_type, limits = np.uint8, np.iinfo(np.uint8)
        shape, x_shape, channel_axis = [m, k], [k, 1], 0
    channels = shape[channel_axis]
    per_channel = kind != "QLinearMatMul, constant A" and rng.random() < 0.7
    zero = rng.integers(limits.min, limits.max + 1, channels if per_channel else 1).astype(weight_type)
    spread = int(rng.choice([3, 30, 127]))
    w = np.clip(rng.integers(-spread, spread + 1, shape) + laid(zero, channel_axis, len(shape)), limits.min,
                limits.max).astype(weight_type)
    if rng.random() < 0.3:  # a channel at its zero point
        np.moveaxis(w, channel_axis, 0)[0] = zero[0]
    scales = rng.uniform(0.001, 0.05, channels if per_channel else 1).astype(np.float32)
    below = rng.random(scales.size) < 0.4
    below[rng.integers(scales.size)] = True
    scales[below] = [below_normal(rng) for _ in range(int(below.sum()))]
    bias = rng.integers(-3000, 3001, channels).astype(np.int32) if kind in ("QLinearConv", "QGemm") else None
    if not per_channel:
        zero, scales = zero[0], scales[0]
    return {"kind": kind, "w": w, "w_zero": zero, "w_scale": scales, "b": bias, "x_shape": x_shape,
            "channel_axis": channel_axis, "trans_b": kind == "QGemm" and channel_axis == 0}


def laid(values, axis, rank):
    """int64 `values` (one, or one per channel) along `axis` of an array of `rank` dimensions."""
    shape = [1] * rank
    shape[axis] = -1
    return np.asarray(values, np.int64).reshape(shape)


def channels_first(case):
    """The constant's entries less their zero points, int64, its channels along axis 0."""
    w = case["w"].astype(np.int64) - laid(case["w_zero"], case["channel_axis"], case["w"].ndim)
    return np.moveaxis(w, case["channel_axis"], 0)


def weighed(case):
    """For each channel, the most its entries, the input and its bias can add (the input at 128
    steps from its zero point), and that times the product of its scale with the input's."""
    distances = channels_first(case)
    sums = np.abs(distances).reshape(distances.shape[0], -1).sum(axis=1) * 128.0
    if case["b"] is not None:
        sums = sums + np.abs(case["b"].astype(np.float64))
    scales = np.broadcast_to(np.abs(np.float64(case["w_scale"])), sums.shape)
    return sums * scales * np.float64(X_SCALE), np.abs(case["w_scale"]) < np.finfo(np.float32).tiny


def model(case, y_scale):
    constants = {"x_scale": X_SCALE, "x_zero": np.uint8(128), "w": case["w"], "w_scale": case["w_scale"],
                 "w_zero": case["w_zero"], "y_scale": y_scale, "y_zero": np.uint8(128)}
    kind, pair, out = case["kind"], ["y_scale", "y_zero"], ["r"]
    weights, x = ["w", "w_scale", "w_zero"], ["q", "x_scale", "x_zero"]
    if case["b"] is not None:
        constants["b"] = case["b"]
    if kind == "QLinearConv":
        product = helper.make_node(kind, x + weights + pair + ["b"], out)
    elif kind == "QGemm":
        product = helper.make_node(kind, x + weights + ["b"] + pair, out, domain="com.microsoft",
                                   transB=int(case["trans_b"]))
    elif kind == "QLinearMatMul":
        product = helper.make_node(kind, x + weights + pair, out)
    else:
        product = helper.make_node("QLinearMatMul", weights + x + pair, out)
    nodes = [helper.make_node("QuantizeLinear", ["x", "x_scale", "x_zero"], ["q"]), product,
             helper.make_node("DequantizeLinear", ["r", "y_scale", "y_zero"], ["y"])]
    x_info = helper.make_tensor_value_info("x", TensorProto.FLOAT, [int(d) for d in case["x_shape"]])
    graph = helper.make_graph(nodes, "g", [x_info], [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)],
                              [numpy_helper.from_array(np.asarray(v), k) for k, v in constants.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 19),
                                                   helper.make_opsetid("com.microsoft", 1)])


def twin(onnx_model):
    copy = onnx.load_from_string(onnx_model.SerializeToString())
    scale = next(tensor for tensor in copy.graph.initializer if tensor.name == "w_scale")
    value = numpy_helper.to_array(scale)
    scale.CopyFrom(numpy_helper.from_array(
        np.where(np.abs(value) < np.finfo(np.float32).tiny, 0, value).astype(np.float32), "w_scale"))
    return copy


def furthest_inputs(case):
    """For each channel and both signs: x whose integers are 0 or 255 as the sign of the channel's
    entries less their zero point (the others at the input's zero point)."""
    for signs in np.sign(channels_first(case)):
        for direction in (10.0, -10.0):
            yield (signs * direction).reshape(case["x_shape"]).astype(np.float32)


def moves(onnx_model, case):
    """Whether some furthest input gives other integers than the twin (a normal channel of an output
    step this small may overflow its multiplier, to the same integers in both)."""
    model_session, twin_session = reference_session(onnx_model), reference_session(twin(onnx_model))
    with np.errstate(over="ignore"):
        return any(not np.array_equal(model_session.run(None, {"x": x})[0], twin_session.run(None, {"x": x})[0])
                   for x in furthest_inputs(case))


def outcome(index, seed, folder):
    rng = np.random.default_rng([seed, index])
    case = product_case(KINDS[index % len(KINDS)], rng)
    reach, below = weighed(case)
    most = float(np.max(np.where(below, reach, 0)))
    y_scale = np.float32(max(most / (0.5 * rng.uniform(0.3, 3.0)), 2e-38))
    onnx_model = model(case, y_scale)
    movable = moves(onnx_model, case)
    path, twin_path = Path(folder) / ("%d.onnx" % index), Path(folder) / ("%d_twin.onnx" % index)
    onnx.save(onnx_model, str(path))
    onnx.save(twin(onnx_model), str(twin_path))
    options = {"onnx_options": {"input_format": "none", "default_shape": None}}
    made = outcomes.converted_or_outcome(path, **options)
    if isinstance(made, dict):
        right = movable and BELOW_NORMAL_LINE in made["line"]
        return case["kind"], movable, "right" if right else "refused", made["line"]
    same = made[0] == outcomes.converted_or_outcome(twin_path, **options)[0]
    return case["kind"], movable, "right" if same and not movable else "wrong", ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--seed", type=int, required=True)
    parser.add_argument("--cases", type=int, default=200)
    args = parser.parse_args()
    counts, lines = collections.Counter(), collections.Counter()
    with tempfile.TemporaryDirectory() as folder:
        for index in range(args.cases):
            kind, movable, result, line = outcome(index, args.seed, folder)
            counts[kind, result] += 1
            counts[kind, "movable"] += movable
            counts["all", result] += 1
            counts["all", "movable"] += movable
            if result != "right":
                lines[result, line] += 1
    print("| kind | cases | right | refused | wrong | could move |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for kind in KINDS + ["all"]:
        total = sum(counts[kind, r] for r in ("right", "refused", "wrong"))
        print("| %s | %d | %d | %d | %d | %d |" % (kind, total, counts[kind, "right"], counts[kind, "refused"],
                                                  counts[kind, "wrong"], counts[kind, "movable"]))
    for (result, line), count in lines.most_common():
        print("    %-8s %4d  %s" % (result, count, line[:160]))


if __name__ == "__main__":
    main()
