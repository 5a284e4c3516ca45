"""Writes torchvision networks with random weights as ONNX (weights inside the file), for the
conversion benchmark on models of 14-553 MB.

Run with torch installed (the tools venv): python bench/make_large_models.py OUT_DIR
Writes OUT_DIR/mobilenet_v2_full.onnx (14 MB), resnet18_full.onnx (47 MB), fcn_resnet50.onnx
(132 MB) and vgg16.onnx (553 MB); bench/make_resnet50.py writes the ResNet-50 (102 MB) beside them.
"""
import sys
from pathlib import Path

import torch
import torchvision


class OutputOnly(torch.nn.Module):
    """The segmentation network's "out" entry alone, so that the graph has one output."""

    def __init__(self, network):
        super().__init__()
        self.network = network

    def forward(self, x):
        return self.network(x)["out"]


NETWORKS = {
    "mobilenet_v2_full": lambda: torchvision.models.mobilenet_v2(weights=None),
    "resnet18_full": lambda: torchvision.models.resnet18(weights=None),
    "fcn_resnet50": lambda: OutputOnly(torchvision.models.segmentation.fcn_resnet50(
        weights=None, weights_backbone=None, aux_loss=False)),
    "vgg16": lambda: torchvision.models.vgg16(weights=None),
}


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(26)
    x = torch.randn(1, 3, 224, 224)
    for name, make in NETWORKS.items():
        path = out / (name + ".onnx")
        if not path.exists():
            torch.onnx.export(make().eval(), (x,), str(path), dynamo=False, input_names=["input"],
                              output_names=["output"], opset_version=17)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
