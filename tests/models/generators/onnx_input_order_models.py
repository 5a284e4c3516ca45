"""Small ONNX models whose input order the converter decides: a channels-last input that a Transpose
turns channels-first for the convolutions (as tf2onnx writes Keras models), float and quantized by
onnxruntime's quantizer, and a channels-first model quantized the same way; and the channels-last
input's Transpose read by an Add, a Concat or two convolutions, or a model output itself, float and
quantized.

    .venv/bin/python tests/models/generators/onnx_input_order_models.py [--out DIR]

Writes tests/models/onnx/input_order/<name>.onnx; the tests run onnxruntime on them. onnx.helper
writes the float graphs; onnxruntime.quantization.quantize_static makes the QDQ ones (activations
uint8 and weights int8, one scale per tensor), calibrated on a few random inputs.
"""
import argparse
import zlib
from pathlib import Path

import numpy as np

from qdq_fixture_files import write_with_qdq_twin

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "input_order"
IMAGE = [1, 3, 8, 8]


def image_model(name, nodes, weights, shape, also=()):
    """The graph of `nodes` from `input` of `shape` to `output` [1, 2, 8, 8] (after the outputs
    named in `also`, of shape [1, 3, 8, 8]), opset 13."""
    from onnx import TensorProto, helper

    outputs = [helper.make_tensor_value_info(name, TensorProto.FLOAT, IMAGE) for name in also]
    outputs.append(helper.make_tensor_value_info("output", TensorProto.FLOAT, [1, 2, 8, 8]))
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, shape)],
                              outputs, weights)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def float_model(name, channels_last):
    """Conv 3x3 (3 -> 4), Relu, Conv 1x1 (4 -> 2), reading `input` channels-first, or channels-last
    through a Transpose with perm [0, 3, 1, 2]."""
    from onnx import helper, numpy_helper

    rng = np.random.default_rng(zlib.crc32(name.encode()))
    weights = [numpy_helper.from_array((rng.standard_normal(shape) * 0.5).astype(np.float32), key)
               for key, shape in (("w1", [4, 3, 3, 3]), ("b1", [4]), ("w2", [2, 4, 1, 1]), ("b2", [2]))]
    nodes = [helper.make_node("Conv", ["image", "w1", "b1"], ["a"], pads=[1, 1, 1, 1]),
             helper.make_node("Relu", ["a"], ["r"]),
             helper.make_node("Conv", ["r", "w2", "b2"], ["output"])]
    shape = IMAGE
    if channels_last:
        shape = [IMAGE[0], IMAGE[2], IMAGE[3], IMAGE[1]]
        nodes.insert(0, helper.make_node("Transpose", ["input"], ["image"], perm=[0, 3, 1, 2]))
    else:
        nodes[0].input[0] = "input"
    return image_model(name, nodes, weights, shape), shape


def reader_model(name, reader):
    """`input` channels-last, a Transpose with perm [0, 3, 1, 2], then `reader`: "add" (an Add of a
    [1, 3, 1, 1] constant, then Conv 1x1), "concat" (a Concat of it and its Relu, then Conv 1x1) or
    "convs" (two Conv 1x1 whose results are added), "output" (a Conv 1x1, the Transpose's result a
    model output too) or "output_relu" (the same with a Relu ahead of the Conv)."""
    from onnx import helper, numpy_helper

    rng = np.random.default_rng(zlib.crc32(name.encode()))

    def weight(key, shape):
        return numpy_helper.from_array((rng.standard_normal(shape) * 0.5).astype(np.float32), key)

    nodes = [helper.make_node("Transpose", ["input"], ["image"], perm=[0, 3, 1, 2])]
    if reader == "add":
        weights = [weight("c", [1, 3, 1, 1]), weight("w", [2, 3, 1, 1])]
        nodes += [helper.make_node("Add", ["image", "c"], ["a"]), helper.make_node("Conv", ["a", "w"], ["output"])]
    elif reader == "concat":
        weights = [weight("w", [2, 6, 1, 1])]
        nodes += [helper.make_node("Relu", ["image"], ["r"]),
                  helper.make_node("Concat", ["image", "r"], ["a"], axis=1),
                  helper.make_node("Conv", ["a", "w"], ["output"])]
    elif reader == "output":
        weights = [weight("w", [2, 3, 1, 1])]
        nodes.append(helper.make_node("Conv", ["image", "w"], ["output"]))
    elif reader == "output_relu":
        weights = [weight("w", [2, 3, 1, 1])]
        nodes += [helper.make_node("Relu", ["image"], ["r"]), helper.make_node("Conv", ["r", "w"], ["output"])]
    else:
        weights = [weight("w1", [2, 3, 1, 1]), weight("w2", [2, 3, 1, 1])]
        nodes += [helper.make_node("Conv", ["image", "w1"], ["a"]), helper.make_node("Conv", ["image", "w2"], ["b"]),
                  helper.make_node("Add", ["a", "b"], ["output"])]
    shape = [IMAGE[0], IMAGE[2], IMAGE[3], IMAGE[1]]
    return image_model(name, nodes, weights, shape, ["image"] if reader.startswith("output") else []), shape


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    models = [(stem, float_model(stem, last)) for stem, last in (("nhwc_input", True), ("nchw_input", False))]
    models += [(f"nhwc_input_{reader}", reader_model(f"nhwc_input_{reader}", reader))
               for reader in ("add", "concat", "convs", "output", "output_relu")]
    for stem, (model, shape) in models:
        write_with_qdq_twin(model, args.out, stem, shape)

if __name__ == "__main__":
    main()
