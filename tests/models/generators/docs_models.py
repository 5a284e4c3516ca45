"""The small models the docs' examples convert that no other fixture shows: an ONNX input read only
through a Transpose that swaps its height and channels, which the conversion names in a warning line;
a torch export whose channels-first image input leaves its batch, height and width open, which
the default shape (channels-last) does not fit; a Conv whose bias is 4-D, which onnxruntime
and the conversion refuse; and a torch TorchScript export of `chunk` with an open batch, whose
slice bounds are computed through Div.

Runs with torch and onnx from the tools venv (runs itself with $ONNX_TOOLS_PYTHON when they are
missing):

    python tests/models/generators/docs_models.py [--out DIR]

Writes tests/models/docs/<name>.onnx (apart from the ONNX corpus that other tests walk).
"""
import io
import sys
import zlib
from pathlib import Path

from onnx_test_models import out_folder_or_rerun

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "docs"


def transposed_input():
    """x [1, 4, 5, 6] -> Transpose [0, 2, 1, 3] -> Relu -> y, opset 13, through onnx.helper."""
    from onnx import TensorProto, helper

    nodes = [helper.make_node("Transpose", ["x"], ["t"], perm=[0, 2, 1, 3]), helper.make_node("Relu", ["t"], ["y"])]
    graph = helper.make_graph(nodes, "transposed_input", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 4, 5, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 5, 4, 6])])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)], producer_name="tests/models/generators/docs_models.py")


def open_image():
    """Conv 3 -> 8 (3x3, padded), ReLU and 2x2 max pooling of x [batch, 3, height, width], exported by
    torch's TorchScript exporter (opset 13) with all three sizes open."""
    import onnx
    import torch

    torch.manual_seed(zlib.crc32(b"open_image"))
    model = torch.nn.Sequential(torch.nn.Conv2d(3, 8, 3, padding=1), torch.nn.ReLU(), torch.nn.MaxPool2d(2)).eval()
    exported = io.BytesIO()
    torch.onnx.export(model, (torch.zeros(1, 3, 32, 32),), exported, dynamo=False, opset_version=13,
                      input_names=["x"], output_names=["y"],
                      dynamic_axes={"x": {0: "batch", 2: "height", 3: "width"}, "y": {0: "batch"}})
    return onnx.load_from_string(exported.getvalue())


def conv_bias_4d():
    """Conv 3 -> 4 (3x3, padded) of x [1, 3, 6, 6] whose bias b is [1, 4, 1, 1], opset 13, through
    onnx.helper."""
    import numpy as np
    from onnx import TensorProto, helper, numpy_helper

    random = np.random.default_rng(zlib.crc32(b"conv_bias_4d"))
    weights = {"w": random.standard_normal((4, 3, 3, 3)), "b": random.standard_normal((1, 4, 1, 1))}
    graph = helper.make_graph([helper.make_node("Conv", ["x", "w", "b"], ["y"], pads=[1, 1, 1, 1])], "conv_bias_4d",
                              [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 3, 6, 6])],
                              [helper.make_tensor_value_info("y", TensorProto.FLOAT, [1, 4, 6, 6])],
                              [numpy_helper.from_array(value.astype(np.float32), name)
                               for name, value in weights.items()])
    return helper.make_model(graph, opset_imports=[helper.make_opsetid("", 13)],
                             producer_name="tests/models/generators/docs_models.py")


def legacy_chunk():
    """x [batch, 6, 4, 4] split in two halves along its channels and joined the other way round, the
    first half doubled, exported by torch's TorchScript exporter (opset 13) with the batch open: the
    halves' bounds are computed by Shape -> Gather -> Add -> Div -> Mul chains."""
    import onnx
    import torch

    class ChunkCat(torch.nn.Module):
        def forward(self, x):
            a, b = x.chunk(2, dim=1)
            return torch.cat([b, a * 2.0], dim=1)

    exported = io.BytesIO()
    torch.onnx.export(ChunkCat(), (torch.zeros(1, 6, 4, 4),), exported, dynamo=False, opset_version=13,
                      input_names=["x"], output_names=["y"], dynamic_axes={"x": {0: "batch"}, "y": {0: "batch"}})
    return onnx.load_from_string(exported.getvalue())


MODELS = {"transposed_input": transposed_input, "open_image": open_image, "conv_bias_4d": conv_bias_4d,
          "legacy_chunk": legacy_chunk}


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnx", "torch"))
    if out is None:
        return
    import onnx

    out.mkdir(parents=True, exist_ok=True)
    for name, make in MODELS.items():
        model = make()
        onnx.checker.check_model(model)
        onnx.save(model, str(out / (name + ".onnx")))


if __name__ == "__main__":
    main(sys.argv[1:])
