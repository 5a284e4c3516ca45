"""Small QDQ ONNX models whose model outputs and pad values sit inside quantized chains.

    .venv/bin/python tests/models/generators/onnx_qdq_models.py [--out DIR]

Writes tests/models/onnx/qdq/<name>.onnx; the tests run onnxruntime on them. onnx.helper writes
the float graphs; onnxruntime.quantization.quantize_static makes the QDQ ones (activations uint8,
weights int8, one scale per tensor), calibrated on a few random inputs:

- conv_output_qdq, add_output_qdq: an intermediate model output (a Conv's, an Add's) also read by
  the next Conv; the quantizer gives the output to a DequantizeLinear that the Conv reads too.
- pad_value_qdq: a Pad between Convs filling with -0.566; the quantizer writes the fill value as a
  DequantizeLinear of an integer constant.

Written by hand, as no quantizer writes them: conv_float_output, add_float_output, a Conv's (an
Add's) float result that is a model output and also goes through QuantizeLinear into the next
quantized Conv.
"""
import argparse
import zlib
from pathlib import Path

import numpy as np
from onnx import TensorProto, helper, numpy_helper

from qdq_fixture_files import write_checked, write_with_qdq_twin

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "qdq"
IMAGE = [1, 3, 6, 6]


def weights(name, rng, shape):
    return numpy_helper.from_array((rng.standard_normal(shape) * 0.5).astype(np.float32), name)


def model(name, nodes, initializers, outputs):
    """`outputs`: (name, shape) pairs."""
    graph = helper.make_graph(nodes, name, [helper.make_tensor_value_info("input", TensorProto.FLOAT, IMAGE)],
                              [helper.make_tensor_value_info(output, TensorProto.FLOAT, shape)
                               for output, shape in outputs],
                              initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


def float_model(name):
    """Conv 1x1 (3 -> 4) into Conv 3x3 (4 -> 2): `conv_output` keeps the first Conv's result as a
    model output, `add_output` the sum of it and a second Conv 1x1 of the input, which the last Conv
    reads; `pad_value` pads between the Convs with -0.566."""
    rng = np.random.default_rng(zlib.crc32(name.encode()))
    first = [weights("w1", rng, [4, 3, 1, 1]), weights("b1", rng, [4])]
    last = [weights("w2", rng, [2, 4, 3, 3]), weights("b2", rng, [2])]
    if name == "conv_output":
        nodes = [helper.make_node("Conv", ["input", "w1", "b1"], ["a"]),
                 helper.make_node("Conv", ["a", "w2", "b2"], ["output"], pads=[1, 1, 1, 1])]
        return model(name, nodes, first + last, [("output", [1, 2, 6, 6]), ("a", [1, 4, 6, 6])])
    if name == "add_output":
        nodes = [helper.make_node("Conv", ["input", "w1", "b1"], ["a"]),
                 helper.make_node("Conv", ["input", "w0", "b0"], ["b"]),
                 helper.make_node("Add", ["a", "b"], ["s"]),
                 helper.make_node("Conv", ["s", "w2", "b2"], ["output"], pads=[1, 1, 1, 1])]
        other = [weights("w0", rng, [4, 3, 1, 1]), weights("b0", rng, [4])]
        return model(name, nodes, first + other + last, [("output", [1, 2, 6, 6]), ("s", [1, 4, 6, 6])])
    pads = numpy_helper.from_array(np.array([0, 0, 1, 2, 0, 0, 2, 1], np.int64), "pads")
    value = numpy_helper.from_array(np.array(-0.566, np.float32), "value")
    nodes = [helper.make_node("Conv", ["input", "w1", "b1"], ["a"]),
             helper.make_node("Pad", ["a", "pads", "value"], ["p"]),
             helper.make_node("Conv", ["p", "w2", "b2"], ["output"])]
    return model(name, nodes, first + last + [pads, value], [("output", [1, 2, 7, 7])])


class HandWritten:
    """A QDQ graph written node by node: uint8 activations and int8 weights, one scale each."""

    def __init__(self, name):
        self.rng = np.random.default_rng(zlib.crc32(name.encode()))
        self.nodes, self.initializers = [], []

    def constant(self, name, value):
        self.initializers.append(numpy_helper.from_array(np.asarray(value), name))
        return name

    def node(self, op, inputs, output, **attributes):
        self.nodes.append(helper.make_node(op, inputs, [output], **attributes))
        return output

    def quantized(self, x, scale, output=None):
        """x through QuantizeLinear and DequantizeLinear of one uint8 scale (zero point 128)."""
        params = [self.constant(f"{x}_scale", np.float32(scale)), self.constant(f"{x}_zero", np.uint8(128))]
        return self.node("DequantizeLinear", [self.node("QuantizeLinear", [x] + params, f"{x}_q")] + params,
                         output or f"{x}_dq")

    def filters(self, name, shape):
        """int8 weights behind a DequantizeLinear of one scale."""
        values = self.rng.integers(-127, 128, shape).astype(np.int8)
        scale, zero = self.constant(f"{name}_scale", np.float32(0.01)), self.constant(f"{name}_zero", np.int8(0))
        return self.node("DequantizeLinear", [self.constant(f"{name}_q", values), scale, zero], f"{name}_dq")

    def conv(self, x, name, shape, output, **attributes):
        return self.node("Conv", [x, self.filters(name, shape)], output, **attributes)


def hand_written(name):
    """`input` quantized into a Conv 1x1 (3 -> 4), or an Add of two, whose float result is a model
    output and is quantized for the last Conv 3x3 (4 -> 2), itself quantized into `output`."""
    g = HandWritten(name)
    x = g.quantized("input", 0.03)
    made = g.conv(x, "w1", [4, 3, 1, 1], "a")
    if name == "add_float_output":
        made = g.node("Add", [g.quantized(made, 0.05), g.quantized(g.conv(x, "w0", [4, 3, 1, 1], "b"), 0.05)], "s")
    g.quantized(g.conv(g.quantized(made, 0.05), "w2", [2, 4, 3, 3], "c", pads=[1, 1, 1, 1]), 0.1, "output")
    return model(name, g.nodes, g.initializers, [("output", [1, 2, 6, 6]), (made, [1, 4, 6, 6])])


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for stem in ("conv_output", "add_output", "pad_value"):
        write_with_qdq_twin(float_model(stem), args.out, stem, IMAGE).unlink()
    for stem in ("conv_float_output", "add_float_output"):
        write_checked(hand_written(stem), args.out / f"{stem}.onnx")

if __name__ == "__main__":
    main()
