"""Torch exports whose reshape targets are computed at run time from the input's shape: every
Shape, Gather, Unsqueeze and Concat of those chains folds while importing, and every node gets
the shape onnx's own shape inference gives it at the batch the import fills in (the default, 1)."""
from pathlib import Path

import onnx
import pytest
from onnx import shape_inference

from zorvane_kfm.onnx_reader import ONNXImporter

MODELS = sorted((Path(__file__).parent.parent / "models" / "onnx" / "shaping").glob("*.onnx"))
CHAIN_OPERATORS = {"Shape", "Constant", "Gather", "Unsqueeze", "Concat"}


def imported(path):
    importer = ONNXImporter(str(path))
    importer.generate_import_graph()
    importer.import_inputs()
    importer.import_constants()
    importer.import_nodes()
    return importer.nxgraph


def at_batch_1(model):
    """A copy of `model` that states 1 for the size its graph inputs leave open as their batch."""
    fixed = onnx.ModelProto()
    fixed.CopyFrom(model)
    batch = {info.type.tensor_type.shape.dim[0].dim_param for info in fixed.graph.input}
    for info in list(fixed.graph.input) + list(fixed.graph.output) + list(fixed.graph.value_info):
        for dim in info.type.tensor_type.shape.dim:
            if dim.HasField("dim_param") and dim.dim_param in batch:
                dim.dim_value = 1
    return fixed


def inferred_shapes(model):
    inferred = shape_inference.infer_shapes(at_batch_1(model))
    shapes = {}
    for info in list(inferred.graph.value_info) + list(inferred.graph.output):
        if not info.type.tensor_type.HasField("shape"):
            continue
        dims = info.type.tensor_type.shape.dim
        shapes[info.name] = [dim.dim_value if dim.HasField("dim_value") else -1 for dim in dims]
    return shapes


def chain_outputs(model):
    """Outputs of the chain operators that feed on the input's shape, not on its data."""
    from_shape = set()
    for node in model.graph.node:
        if node.op_type == "Shape" or (node.op_type in CHAIN_OPERATORS and set(node.input) & from_shape):
            from_shape.update(node.output)
    return from_shape


@pytest.mark.parametrize("path", MODELS, ids=lambda path: path.stem)
def test_shape_chains_fold_and_shapes_match_shape_inference(path):
    model = onnx.load(str(path))
    graph = imported(path)
    for name in chain_outputs(model):
        assert "np_tensor" in graph.nodes[name], name
    for name, shape in inferred_shapes(model).items():
        if name in chain_outputs(model):
            continue
        record = graph.nodes[name]
        # Known scalars are held as vectors of one.
        expected = shape or [1] if "np_tensor" in record else shape
        assert record.get("base_shape", record["output_shape"]) == expected, name

