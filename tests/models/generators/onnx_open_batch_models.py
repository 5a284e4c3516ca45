"""Torch exports with an open batch whose reshapes need the batch they run at, under
tests/models/onnx/open_batch/.

Runs with torch and onnx from the tools venv (runs itself with $ONNX_TOOLS_PYTHON when they are
missing):

    python tests/models/generators/onnx_open_batch_models.py [--out DIR]

pooled_head ends as torchvision's classifiers do: a convolution, global average pooling and a
linear layer reading the features reshaped to [-1, C], so the -1 of the target stands for the
batch. The TorchScript exporter writes Conv -> GlobalAveragePool -> Reshape [-1, C] -> Gemm
without value_info; the newer exporter ReduceMean -> Reshape [-1, C] (allowzero) -> Gemm with
value_info for every tensor. box_head flattens the maps of a convolution's 64 channels and
regroups them as [batch, 4, 16, anchors] from the tensor's own shape, as a YOLOv8 head does before
its softmax over the 16 bins: Shape -> Gather -> Unsqueeze -> Concat -> Reshape. batch_rows reads
the batch axis itself: the last sample (`x[-1:]`, a Slice from -1 to 2^63-1 on axis 0) and the
pooled features of two branches joined along the batch (GlobalAveragePool -> Concat on axis 0).
Each model is
exported at batch 2 with the batch left open; the tests take onnxruntime's outputs as reference.
"""
import sys
import zlib
from pathlib import Path

from onnx_test_models import out_folder_or_rerun

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "onnx" / "open_batch"
BATCH = 2


def open_batch_models():
    """file stem -> (module, input shape, exporter): "torchscript" (opset 13) or "dynamo"."""
    import torch

    class PooledHead(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 8, 3, padding=1)
            self.fc = torch.nn.Linear(8, 5)

        def forward(self, x):
            features = torch.nn.functional.adaptive_avg_pool2d(torch.relu(self.conv(x)), 1)
            return self.fc(features.reshape(-1, 8))

    class BoxHead(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 64, 1)

        def forward(self, x):
            boxes = self.conv(x)
            boxes = boxes.view(boxes.shape[0], 64, -1)
            batch, _, anchors = boxes.shape
            return boxes.view(batch, 4, 16, anchors).transpose(2, 1).softmax(1)

    class BatchRows(torch.nn.Module):
        def __init__(self):
            super().__init__()
            self.conv = torch.nn.Conv2d(3, 4, 1)

        def forward(self, x):
            features = self.conv(x)
            pooled = torch.nn.functional.adaptive_avg_pool2d(features, 1)
            joined = torch.cat([pooled, torch.nn.functional.adaptive_avg_pool2d(torch.relu(features), 1)], 0)
            return features[-1:], joined

    def seeded(name, make):
        torch.manual_seed(zlib.crc32(name.encode()))
        return make().eval()

    return {
        "pooled_head_torchscript": (seeded("pooled_head", PooledHead), (BATCH, 3, 6, 6), "torchscript"),
        "pooled_head_dynamo": (seeded("pooled_head", PooledHead), (BATCH, 3, 6, 6), "dynamo"),
        "box_head_torchscript": (seeded("box_head", BoxHead), (BATCH, 3, 4, 5), "torchscript"),
        "batch_rows_torchscript": (seeded("batch_rows", BatchRows), (BATCH, 3, 4, 5), "torchscript"),
    }


def export(model, example, path, how):
    import torch

    result = model(example)
    outputs = ["y"] if isinstance(result, torch.Tensor) else [f"y{i}" for i in range(len(result))]
    if how == "dynamo":
        exported = torch.onnx.export(model, (example,), input_names=["x"], output_names=["y"], external_data=False,
                                     dynamic_shapes={"x": {0: torch.export.Dim("batch")}})
        exported.save(str(path))
        return
    torch.onnx.export(model, (example,), str(path), dynamo=False, opset_version=13, input_names=["x"],
                      output_names=outputs, dynamic_axes={name: {0: "batch"} for name in ["x", *outputs]})


def write_model(name, model, shape, how, out):
    import onnx
    import torch

    path = out / f"{name}.onnx"
    export(model, torch.zeros(shape), path, how)
    print(f"{path.name:32s} {' '.join(sorted({node.op_type for node in onnx.load(str(path)).graph.node}))}")


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnx", "torch"))
    if out is None:
        return
    out.mkdir(parents=True, exist_ok=True)
    for name, (model, shape, how) in open_batch_models().items():
        write_model(name, model, shape, how, out)


if __name__ == "__main__":
    main(sys.argv[1:])
