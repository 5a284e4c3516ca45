"""Torch exports that reshape with view, permute, chunk, split, flatten, cat and indexing, under
tests/models/onnx/shaping/.

Most are exported by torch's TorchScript exporter with a dynamic batch dimension, so the files
hold the Shape -> Gather -> Unsqueeze -> Concat chains that compute reshape targets at run time
and that an importer has to fold. Beside each `<model>.onnx`, `<model>.npz` holds a random input
`x` and onnxruntime's output `y`. (The onnx wheel's own node test cases need no files: tests
build them from the installed onnx package.)

Needs torch and onnxruntime (/work/tools-venv).
"""

import sys
from pathlib import Path

import numpy as np
import onnx
import onnxruntime
import torch

REPO = Path(__file__).resolve().parent.parent
DEFAULT_OUT = REPO / "tests" / "models" / "onnx" / "shaping"



class ViewFlatten(torch.nn.Module):
    """x.view(x.size(0), -1) after a layer: Shape -> Gather -> Unsqueeze -> Concat -> Reshape."""

    def forward(self, x):
        y = x * 2.0
        return y.view(y.size(0), -1)


class PermuteTokens(torch.nn.Module):
    """x.view(b, c, -1).permute(0, 2, 1), as attention blocks flatten their maps."""

    def forward(self, x):
        b, c, h, w = x.shape
        return x.view(b, c, -1).permute(0, 2, 1)


class GroupTokens(torch.nn.Module):
    """reshape into two groups, swap the last two axes."""

    def forward(self, x):
        return x.reshape(x.size(0), 2, -1).transpose(1, 2)


class FlattenHead(torch.nn.Module):
    """torch.flatten from dimension 1."""

    def forward(self, x):
        return torch.flatten(x, 1)


class Indexing(torch.nn.Module):
    """ranges and single indices: Slice and Gather; unsqueeze brings the lost axis back."""

    def forward(self, x):
        window = x[:, 1:3, :, 2:]
        first = x[:, 0].unsqueeze(1)
        return torch.cat([window, first[:, :, :, 2:]], dim=1)


class SplitSqueeze(torch.nn.Module):
    """uneven split along channels; squeeze and unsqueeze the batch of one part."""

    def forward(self, x):
        a, b = torch.split(x, [2, 4], dim=1)
        return torch.cat([b, a.squeeze(0).unsqueeze(0) * 2.0], dim=1)


class ChunkCat(torch.nn.Module):
    """chunk into halves along channels, join them back the other way round."""

    def forward(self, x):
        a, b = x.chunk(2, dim=1)
        return torch.cat([b, a * 2.0], dim=1)


# name: (module, input shape, how it is exported). "dynamic": the TorchScript exporter with a
# dynamic batch, which writes the shape chains; "static": the same exporter with fixed shapes;
# "dynamo": the newer exporter (the TorchScript one turns chunk into Add/Div arithmetic).
TORCH_MODELS = {
    "view_flatten": (ViewFlatten, (2, 3, 6, 6), "dynamic"),
    "permute_tokens": (PermuteTokens, (2, 4, 3, 5), "dynamic"),
    "group_tokens": (GroupTokens, (2, 8, 3, 3), "dynamic"),
    "flatten_head": (FlattenHead, (2, 3, 8, 8), "dynamic"),
    "indexing": (Indexing, (2, 4, 5, 6), "dynamic"),
    "split_squeeze": (SplitSqueeze, (1, 6, 4, 4), "static"),
    "chunk_cat": (ChunkCat, (2, 6, 4, 4), "dynamo"),
}
TORCHSCRIPT_OPSETS = (11, 13)  # 13 moved the axes of Squeeze, Unsqueeze and Split into inputs


def seed_of(name):
    return sum(name.encode()) * 7919 % (2**31)


def export(model, example, path, how, opset):
    if how == "dynamo":
        torch.onnx.export(model, (example,), input_names=["x"], output_names=["y"], external_data=False).save(str(path))
        return
    dynamic = {"x": {0: "batch"}, "y": {0: "batch"}} if how == "dynamic" else None
    torch.onnx.export(model, (example,), str(path), dynamo=False, opset_version=opset, input_names=["x"],
                      output_names=["y"], dynamic_axes=dynamic)


def write_torch_model(name, make, shape, how, opset, out):
    torch.manual_seed(seed_of(name))
    path = out / (f"{name}.onnx" if how == "dynamo" else f"{name}_opset{opset}.onnx")
    export(make().eval(), torch.randn(*shape), path, how, opset)
    rng = np.random.default_rng(seed_of(name + "/input"))
    x = rng.standard_normal(shape).astype(np.float32)
    session = onnxruntime.InferenceSession(str(path), providers=["CPUExecutionProvider"])
    (y,) = session.run(None, {"x": x})
    np.savez(path.with_suffix(".npz"), x=x, y=y)
    return path.name, sorted({node.op_type for node in onnx.load(str(path)).graph.node})


def generate(out=DEFAULT_OUT):
    out.mkdir(parents=True, exist_ok=True)
    for name, (make, shape, how) in TORCH_MODELS.items():
        for opset in (None,) if how == "dynamo" else TORCHSCRIPT_OPSETS:
            file, ops = write_torch_model(name, make, shape, how, opset, out)
            print(f"{file:40s} {' '.join(ops)}")


if __name__ == "__main__":
    generate(Path(sys.argv[1]) if len(sys.argv) > 1 else DEFAULT_OUT)
