"""An optional input given as the empty name is left out, as ONNX reads it: the node converts as the
same node without that input does, to onnxruntime's numbers."""
import numpy as np
import onnx
import pytest
from onnx import TensorProto, helper, numpy_helper

from onnx_reference import reference_session
from test_onnx_layout_numbers import assert_matches

X = np.random.default_rng(2).uniform(-3, 3, [1, 2, 4, 4]).astype(np.float32)


def constant(name, value):
    return numpy_helper.from_array(np.asarray(value), name)


# Each: the nodes from x to y, their constants; every case names a left-out input "", the same
# node without it converts too.
CASES = {
    "QuantizeLinear zero point": (
        [helper.make_node("QuantizeLinear", ["x", "s", ""], ["q"]),
         helper.make_node("DequantizeLinear", ["q", "s"], ["y"])], [constant("s", np.float32(0.02))]),
    "DequantizeLinear zero point": (
        [helper.make_node("QuantizeLinear", ["x", "s", "z"], ["q"]),
         helper.make_node("DequantizeLinear", ["q", "s", ""], ["y"])], [constant("s", np.float32(0.02)),
                                                                        constant("z", np.uint8(0))]),
    "both zero points": (
        [helper.make_node("QuantizeLinear", ["x", "s", ""], ["q"]),
         helper.make_node("DequantizeLinear", ["q", "s", ""], ["y"])], [constant("s", np.float32(0.05))]),
    "Clip max": ([helper.make_node("Clip", ["x", "lo", ""], ["y"])], [constant("lo", np.float32(0))]),
    "Pad constant value": ([helper.make_node("Pad", ["x", "pads", ""], ["y"])],
                           [constant("pads", np.int64([0, 0, 1, 0, 0, 0, 0, 2]))]),
    "Slice axes": ([helper.make_node("Slice", ["x", "starts", "ends", "", "steps"], ["y"])],
                   [constant("starts", np.int64([0, 0, 1, 0])), constant("ends", np.int64([1, 2, 4, 3])),
                    constant("steps", np.int64([1, 1, 2, 1]))]),
    "Slice steps": ([helper.make_node("Slice", ["x", "starts", "ends", "axes", ""], ["y"])],
                    [constant("starts", np.int64([1])), constant("ends", np.int64([3])),
                     constant("axes", np.int64([3]))]),
    "Resize roi and scales": ([helper.make_node("Resize", ["x", "", "", "sizes"], ["y"], mode="nearest")],
                              [constant("sizes", np.int64([1, 2, 8, 8]))]),
    "Conv bias": ([helper.make_node("Conv", ["x", "w", ""], ["y"])],
                  [constant("w", np.random.default_rng(3).uniform(-1, 1, [3, 2, 3, 3]).astype(np.float32))]),
}


@pytest.mark.parametrize("case", CASES)
def test_an_input_named_empty_is_left_out(case, tmp_path):
    nodes, initializers = CASES[case]
    graph = helper.make_graph(nodes, "g", [helper.make_tensor_value_info("x", TensorProto.FLOAT, list(X.shape))],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, None)], initializers)
    path = tmp_path / "model.onnx"
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)]), str(path))
    expected = {"y": reference_session(str(path)).run(None, {"x": X})[0]}
    assert_matches(path, {"x": X}, expected)
