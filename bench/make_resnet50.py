"""Writes a ResNet-50 with random weights as ONNX (about 100 MB), with both of torch's exporters.

Run with torch installed (the tools venv): python bench/make_resnet50.py OUT_DIR
Writes OUT_DIR/resnet50_legacy.onnx (weights inside) and OUT_DIR/resnet50_dynamo.onnx (+ .data beside it).
"""
import sys
from pathlib import Path

import torch
from torch import nn


class Bottleneck(nn.Module):
    def __init__(self, inputs, width, stride):
        super().__init__()
        outputs = width * 4
        self.body = nn.Sequential(
            nn.Conv2d(inputs, width, 1, bias=False), nn.BatchNorm2d(width), nn.ReLU(),
            nn.Conv2d(width, width, 3, stride, 1, bias=False), nn.BatchNorm2d(width), nn.ReLU(),
            nn.Conv2d(width, outputs, 1, bias=False), nn.BatchNorm2d(outputs))
        self.skip = nn.Identity() if stride == 1 and inputs == outputs else nn.Sequential(
            nn.Conv2d(inputs, outputs, 1, stride, bias=False), nn.BatchNorm2d(outputs))

    def forward(self, x):
        return torch.relu(self.body(x) + self.skip(x))


def resnet50():
    layers = [nn.Conv2d(3, 64, 7, 2, 3, bias=False), nn.BatchNorm2d(64), nn.ReLU(), nn.MaxPool2d(3, 2, 1)]
    inputs = 64
    for width, blocks, stride in ((64, 3, 1), (128, 4, 2), (256, 6, 2), (512, 3, 2)):
        for i in range(blocks):
            layers.append(Bottleneck(inputs, width, stride if i == 0 else 1))
            inputs = width * 4
    layers += [nn.AdaptiveAvgPool2d(1), nn.Flatten(), nn.Linear(inputs, 1000)]
    return nn.Sequential(*layers).eval()


def main(out):
    out.mkdir(parents=True, exist_ok=True)
    torch.manual_seed(50)
    model = resnet50()
    x = torch.randn(1, 3, 224, 224)
    torch.onnx.export(model, (x,), str(out / "resnet50_legacy.onnx"), dynamo=False, input_names=["input"],
                      output_names=["output"], opset_version=17)
    program = torch.onnx.export(model, (x,), dynamo=True, input_names=["input"], output_names=["output"])
    program.save(str(out / "resnet50_dynamo.onnx"), external_data=True)


if __name__ == "__main__":
    main(Path(sys.argv[1]))
