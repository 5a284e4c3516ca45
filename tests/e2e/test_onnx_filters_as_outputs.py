"""A convolution's weights that the graph also gives as an output (or another node reads) are held
in the model's layout there (docs/layouts.md: an output computed in the model's order keeps that
order), while the convolution reads its own turned copy: both against onnxruntime."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_reference import reference_session
from test_onnx_layout_numbers import assert_matches

RNG = np.random.default_rng(4)
W = RNG.uniform(-1, 1, [2, 3, 3, 3]).astype(np.float32)
W_INTEGERS = RNG.integers(-100, 100, [2, 3, 3, 3]).astype(np.int8)


def conv(weights, output="y"):
    return helper.make_node("Conv", ["x", weights], [output])


def dequantized(output="wd", per_channel=False):
    scale, zero = ("wcs", "wcz") if per_channel else ("ws", "wz")
    return helper.make_node("DequantizeLinear", ["wq", scale, zero], [output], axis=0)


# Each: the nodes, the graph outputs with their element types, and whether the weights are int8.
CASES = {
    "float weights a graph output": ([conv("w")], [("y", TensorProto.FLOAT), ("w", TensorProto.FLOAT)], False),
    "float weights an output listed first": ([conv("w")], [("w", TensorProto.FLOAT), ("y", TensorProto.FLOAT)], False),
    "float weights also doubled by an Add": (
        [conv("w"), helper.make_node("Add", ["w", "w"], ["s"])], [("y", TensorProto.FLOAT), ("s", TensorProto.FLOAT)],
        False),
    "dequantized weights a graph output": ([dequantized(), conv("wd")],
                                           [("y", TensorProto.FLOAT), ("wd", TensorProto.FLOAT)], True),
    "their integers a graph output": ([dequantized(), conv("wd")],
                                      [("y", TensorProto.FLOAT), ("wq", TensorProto.INT8)], True),
    "weights of scales per channel and their integers graph outputs": (
        [dequantized(per_channel=True), conv("wd")],
        [("y", TensorProto.FLOAT), ("wd", TensorProto.FLOAT), ("wq", TensorProto.INT8)], True),
}


def model_of(case):
    nodes, outputs, integer = CASES[case]
    initializers = [numpy_helper.from_array(W_INTEGERS, "wq"), numpy_helper.from_array(np.float32(0.01), "ws"),
                    numpy_helper.from_array(np.int8(3), "wz"), numpy_helper.from_array(np.float32([0.01, 0.02]), "wcs"),
                    numpy_helper.from_array(np.int8([3, -2]), "wcz")] if integer else [numpy_helper.from_array(W, "w")]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 5, 5])],
                              [helper.make_tensor_value_info(name, kind, None) for name, kind in outputs],
                              initializers)
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)])


@pytest.mark.parametrize("case", CASES)
def test_weights_the_graph_gives_keep_the_model_layout_and_the_convolution_its_numbers(case, tmp_path):
    path = tmp_path / "model.onnx"
    onnx.save(model_of(case), str(path))
    feeds = {"x": np.random.default_rng(1).standard_normal([1, 3, 5, 5]).astype(np.float32)}
    session = reference_session(str(path))
    expected = dict(zip([output.name for output in session.get_outputs()], session.run(None, feeds)))
    assert_matches(path, feeds, expected)
