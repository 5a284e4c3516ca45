"""Torch exports that reshape with view, permute, chunk, split, flatten, cat and indexing, under
tests/models/onnx/shaping/.

Runs with torch and onnxruntime from the tools venv (runs itself with $ONNX_TOOLS_PYTHON when they
are missing):

    python tests/models/generators/onnx_tensor_models.py [--out DIR]

Most are exported by torch's TorchScript exporter with a dynamic batch dimension, so the files
hold the Shape -> Gather -> Unsqueeze -> Concat chains that compute reshape targets at run time
and that an importer has to fold. Beside each `<model>.onnx`, `<model>.npz` holds a random input
`x` and onnxruntime's output `y`. (The onnx wheel's node test cases of these operators need no
files: tests build them from the installed onnx package.)
"""
import sys
import zlib
from pathlib import Path

from onnx_test_models import out_folder_or_rerun

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "onnx" / "shaping"
TORCHSCRIPT_OPSETS = (11, 13)  # 13 moved the axes of Squeeze, Unsqueeze and Split into inputs


def shaping_models():
    """name -> (module, input shape, export). "dynamic": the TorchScript exporter with a dynamic
    batch, which writes the shape chains; "static": the same exporter with fixed shapes; "dynamo":
    the newer exporter (the TorchScript one turns chunk into Add/Div arithmetic)."""
    import torch

    class Forward(torch.nn.Module):
        def __init__(self, forward):
            super().__init__()
            self.body = forward

        def forward(self, x):
            return self.body(x)

    def view_flatten(x):
        """x.view(x.size(0), -1) after a layer: Shape -> Gather -> Unsqueeze -> Concat -> Reshape."""
        y = x * 2.0
        return y.view(y.size(0), -1)

    def permute_tokens(x):
        """x.view(b, c, -1).permute(0, 2, 1), as attention blocks flatten their maps."""
        b, c, h, w = x.shape
        return x.view(b, c, -1).permute(0, 2, 1)

    def group_tokens(x):
        """reshape into two groups, swap the last two axes."""
        return x.reshape(x.size(0), 2, -1).transpose(1, 2)

    def flatten_head(x):
        return torch.flatten(x, 1)

    def indexing(x):
        """ranges and single indices: Slice and Gather; unsqueeze brings the lost axis back."""
        window = x[:, 1:3, :, 2:]
        first = x[:, 0].unsqueeze(1)
        return torch.cat([window, first[:, :, :, 2:]], dim=1)

    def split_squeeze(x):
        """uneven split along channels; squeeze and unsqueeze the batch of one part."""
        a, b = torch.split(x, [2, 4], dim=1)
        return torch.cat([b, a.squeeze(0).unsqueeze(0) * 2.0], dim=1)

    def chunk_cat(x):
        """chunk into halves along channels, join them back the other way round."""
        a, b = x.chunk(2, dim=1)
        return torch.cat([b, a * 2.0], dim=1)

    return {
        "view_flatten": (Forward(view_flatten), (2, 3, 6, 6), "dynamic"),
        "permute_tokens": (Forward(permute_tokens), (2, 4, 3, 5), "dynamic"),
        "group_tokens": (Forward(group_tokens), (2, 8, 3, 3), "dynamic"),
        "flatten_head": (Forward(flatten_head), (2, 3, 8, 8), "dynamic"),
        "indexing": (Forward(indexing), (2, 4, 5, 6), "dynamic"),
        "split_squeeze": (Forward(split_squeeze), (1, 6, 4, 4), "static"),
        "chunk_cat": (Forward(chunk_cat), (2, 6, 4, 4), "dynamo"),
    }


def export(model, example, path, how, opset):
    import torch

    if how == "dynamo":
        torch.onnx.export(model, (example,), input_names=["x"], output_names=["y"], external_data=False).save(str(path))
        return
    dynamic = {"x": {0: "batch"}, "y": {0: "batch"}} if how == "dynamic" else None
    torch.onnx.export(model, (example,), str(path), dynamo=False, opset_version=opset, input_names=["x"],
                      output_names=["y"], dynamic_axes=dynamic)


def write_model(name, model, shape, how, opset, out):
    import numpy as np
    import onnx
    import onnxruntime
    import torch

    path = out / (f"{name}.onnx" if how == "dynamo" else f"{name}_opset{opset}.onnx")
    export(model.eval(), torch.zeros(shape), path, how, opset)
    x = np.random.default_rng(zlib.crc32(name.encode())).standard_normal(shape).astype(np.float32)
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (y,) = session.run(None, {"x": x})
    np.savez(path.with_suffix(".npz"), x=x, y=y)
    print(f"{path.name:32s} {' '.join(sorted({node.op_type for node in onnx.load(str(path)).graph.node}))}")


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnxruntime", "torch"))
    if out is None:
        return
    out.mkdir(parents=True, exist_ok=True)
    for name, (model, shape, how) in shaping_models().items():
        for opset in (None,) if how == "dynamo" else TORCHSCRIPT_OPSETS:
            write_model(name, model, shape, how, opset, out)


if __name__ == "__main__":
    main(sys.argv[1:])
