"""Quantized integers whose axis a layer changes, against onnxruntime: QLinearAveragePool over
channels-last data, Concat of integers quantized along different axes or of raw integer
constants, and per-axis integers through a move (Flatten, Reshape, Pad, MaxPool, Split after the
layout pass) read by a DequantizeLinear.

    .venv/bin/python bench/quantized_axes_cases.py            # this checkout's build
    OTHER/.venv/bin/python bench/quantized_axes_cases.py    # another checkout's build, the same cases

One line per case: its name, then "right", "off by D (range R)" or the refusal line.
"""
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "bench"), str(ROOT / "tools"), str(ROOT / "tests"), str(ROOT / "tests" / "e2e")]

import numpy as np  # noqa: E402
from onnx import helper  # noqa: E402

import graph_outcomes as outcomes  # noqa: E402
from onnx_cases import input_fed, reference_output  # noqa: E402
from onnx_node_suite import channels_last as onnx_layout  # noqa: E402
from test_onnx_operator_numbers import model as float_model  # noqa: E402
from test_onnx_quantized_axes import (FLATTEN, SPLIT_RESHAPED, SPLIT_TRANSPOSED, channels_last_average,  # noqa: E402
                                      joined_with_raw_integers, moved, node, read_twice, split_after_layout)

f32, u8, ints = np.float32, np.uint8, np.int64


def joined_across_axes(swapped=False):
    nodes = [helper.make_node("Slice", ["x", "a0", "a2", "c1"], ["left"]),
             helper.make_node("QuantizeLinear", ["left", "ls", "lz"], ["ql"], axis=0),
             helper.make_node("QuantizeLinear", ["x", "rs", "rz"], ["qr"], axis=1),
             helper.make_node("Concat", ["qr", "ql"] if swapped else ["ql", "qr"], ["j"], axis=-1),
             helper.make_node("DequantizeLinear", ["j", "s", "z"], ["y"])]
    constants = [("a0", ints([0])), ("a2", ints([2])), ("c1", ints([1])), ("ls", f32([0.02, 0.05])),
                 ("lz", u8([120, 130])), ("rs", f32([0.03, 0.01, 0.04])), ("rz", u8([128, 110, 140])),
                 ("s", f32(0.04)), ("z", u8(125))]
    return float_model(nodes, [2, 3], constants)


CASES = [
    ("QLinearAveragePool channels_last [1, 6, 5, 3] 2x1 strides 3x2",
     channels_last_average([1, 6, 5, 3], kernel_shape=[2, 1], strides=[3, 2])),
    ("QLinearAveragePool channels_last [1, 5, 7, 4] 3x3 pads 1 no count",
     channels_last_average([1, 5, 7, 4], kernel_shape=[3, 3], pads=[1, 1, 1, 1])),
    ("QLinearAveragePool channels_last [1, 5, 7, 4] 3x3 pads 1 counted",
     channels_last_average([1, 5, 7, 4], kernel_shape=[3, 3], pads=[1, 1, 1, 1], count_include_pad=1)),
    ("QLinearAveragePool channels_last [1, 6, 6, 2] 2x2 counted, no padding",
     channels_last_average([1, 6, 6, 2], kernel_shape=[2, 2], strides=[2, 2], count_include_pad=1)),
    ("Concat per axis 0 [2, 2] and per axis 1 [2, 3]", joined_across_axes()),
    ("Concat per axis 1 [2, 3] and per axis 0 [2, 2]", joined_across_axes(swapped=True)),
    ("Concat per axis [1, 2, 8] and raw int8 [1, 2, 8]", joined_with_raw_integers()),
    ("Concat per axis [1, 2, 8] and raw int8 [1, 2, 8] along the quantized axis", joined_with_raw_integers(per_axis_of_joined=True)),
    ("per channel -> Flatten", moved([node("Flatten", ["q"])])),
    ("per channel -> Flatten, read by two DequantizeLinear nodes", read_twice(FLATTEN)),
    ("per channel -> Flatten, read along the flattened axis (48 scales)",
     moved([node("Flatten", ["q"])], read_axis=1, read=(np.linspace(0.03, 0.05, 48), [125] * 48))),
    ("per channel -> Reshape [1, -1]", moved([node("Reshape", ["q", "shape"])], [("shape", ints([1, -1]))])),
    ("per channel -> Pad widening axis 1",
     moved([node("Pad", ["q", "pads"])], [("pads", ints([0, 1, 0, 0, 0, 1, 0, 0]))])),
    ("per channel -> Pad of height and width",
     moved([node("Pad", ["q", "pads"])], [("pads", ints([0, 0, 1, 1, 0, 0, 1, 1]))])),
    ("per height row -> MaxPool 2x2", moved([node("MaxPool", ["q"], kernel_shape=[2, 2])], axis=2)),
    ("per height row -> MaxPool 3x3 pads 1", moved([node("MaxPool", ["q"], kernel_shape=[3, 3], pads=[1] * 4)],
                                                   axis=2)),
    ("per channel -> MaxPool 2x2", moved([node("MaxPool", ["q"], kernel_shape=[2, 2])])),
    ("per channel -> Split of the height after the layout pass -> Reshape [1, 5, -1]",
     split_after_layout(*SPLIT_RESHAPED)),
    ("per channel -> Split of the height after the layout pass -> Transpose",
     split_after_layout(*SPLIT_TRANSPOSED)),
]


def outcome(model):
    x = np.random.default_rng(11).uniform(-3, 3, [d.dim_value for d in model.graph.input[0].type.tensor_type.shape.dim])
    x = x.astype(f32)
    expected = reference_output(model, x)
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "case.onnx"
        path.write_bytes(model.SerializeToString())
        made = outcomes.converted_or_outcome(path, onnx_options={"input_format": "none", "default_shape": None})
    if isinstance(made, dict):
        return "refused: " + made["line"]
    kfm, imported, outputs = made
    actual = outcomes.evaluated(kfm, {"x": input_fed(model, x, imported)})
    if "outcome" in actual:
        return actual["outcome"] + ": " + actual["detail"]
    value = np.asarray(actual[outputs[0]], np.float64)
    wanted = np.asarray(onnx_layout(expected, imported.nodes[outputs[0]], lambda n: n.get("format") == "nhwc"))
    if value.shape != wanted.shape:
        return "wrong shape %s, onnxruntime %s" % (list(value.shape), list(wanted.shape))
    off = np.abs(value - wanted).max()
    return "right (off by %.3g)" % off if off <= 1e-4 else "off by %.3g (range %.3g)" % (off, np.abs(wanted).max())


if __name__ == "__main__":
    for name, model in CASES:
        print("%-80s %s" % (name, outcome(model)))
