"""The onnx wheel's node test cases of the element-wise operators import into their records."""
import numpy as np
import pytest

from zorvane_kfm.onnx_reader import ONNXImporter

from onnx_models import MODELS

CASES = sorted(p.stem for p in (MODELS / "node").glob("*.onnx"))
OPS = {"add": "add", "sub": "sub", "mul": "mul", "div": "div", "pow": "pow", "exp": "exp", "log": "log",
       "relu": "relu", "sigmoid": "sigmoid", "tanh": "tanh"}


@pytest.mark.parametrize("case", CASES)
def test_node_case_imports_with_the_output_shape_and_type(case):
    data = np.load(MODELS / "node" / f"{case}.npz")
    importer = ONNXImporter(str(MODELS / "node" / f"{case}.onnx"))
    graph, inputs, outputs = importer.run()
    output = graph.nodes[outputs[0]]
    assert output["op"] == OPS[case.split("_")[1]]
    expected = data["output_0"]
    assert output["output_shape"] == list(expected.shape) and output["datatype"] == expected.dtype
    assert [graph.nodes[name]["output_shape"] for name in inputs] == [
        list(data[f"input_{i}"].shape) for i in range(len(inputs))]
    assert list(graph.predecessors(outputs[0])) == list(dict.fromkeys(inputs))
