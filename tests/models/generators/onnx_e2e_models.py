"""ONNX models for the end-to-end layout checks, exported by torch with random weights.

    /work/tools-venv/bin/python tests/models/generators/onnx_e2e_models.py [--out DIR]

Writes tests/models/onnx/e2e/<name>.onnx and <name>.npz (the input, torch's output and onnxruntime's);
resnet18 also as resnet18_dynamo.onnx by the newer exporter, with its weights as external data beside it.
"""
import argparse
import zlib
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "e2e"


def models():
    import torch
    from torch import nn
    from torch.nn import functional

    class SmallUNet(nn.Module):
        """Every convolution layout: plain, grouped, depthwise and transposed; a resize and a skip join."""

        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 8, 3, padding=1)
            self.grouped = nn.Conv2d(8, 8, 3, padding=1, groups=2)
            self.down = nn.Conv2d(8, 16, 3, stride=2, padding=1)
            self.depthwise = nn.Conv2d(16, 16, 3, padding=1, groups=16)
            self.up = nn.ConvTranspose2d(16, 8, 2, stride=2)
            self.head = nn.Conv2d(16, 4, 1)

        def forward(self, x):
            skip = torch.relu(self.grouped(torch.relu(self.stem(x))))
            deep = torch.relu(self.depthwise(torch.relu(self.down(skip))))
            wide = functional.interpolate(deep, scale_factor=2.0, mode="nearest")
            joined = torch.cat([self.up(deep) + wide[:, :8], skip], dim=1)
            return self.head(joined)

    class HardActivations(nn.Module):
        """MobileNetV3's activations, which the reader has no handler for."""

        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 4, 3, padding=1)

        def forward(self, x):
            h = functional.hardswish(self.conv(x))
            return h * functional.hardsigmoid(h)

    def conv_bn(cin, cout, kernel, stride=1, groups=1):
        return [nn.Conv2d(cin, cout, kernel, stride, kernel // 2, groups=groups, bias=False), nn.BatchNorm2d(cout)]

    class BasicBlock(nn.Module):
        def __init__(self, cin, cout, stride):
            super().__init__()
            self.body = nn.Sequential(*conv_bn(cin, cout, 3, stride), nn.ReLU(), *conv_bn(cout, cout, 3))
            self.shortcut = nn.Sequential(*conv_bn(cin, cout, 1, stride)) if stride != 1 or cin != cout else nn.Identity()

        def forward(self, x):
            return torch.relu(self.body(x) + self.shortcut(x))

    class ResNet18(nn.Module):
        """ResNet-18 at an eighth of the width: basic blocks, batch norm, residual adds, average pool, linear."""

        def __init__(self, width=8, classes=10):
            super().__init__()
            layers = [*conv_bn(3, width, 7, 2), nn.ReLU(), nn.MaxPool2d(3, 2, 1)]
            cin = width
            for stage, cout in enumerate([width, 2 * width, 4 * width, 8 * width]):
                layers += [BasicBlock(cin, cout, 1 if stage == 0 else 2), BasicBlock(cout, cout, 1)]
                cin = cout
            self.features = nn.Sequential(*layers)
            self.fc = nn.Linear(cin, classes)

        def forward(self, x):
            return self.fc(torch.flatten(functional.adaptive_avg_pool2d(self.features(x), 1), 1))

    class InvertedResidual(nn.Module):
        def __init__(self, cin, cout, stride, expand, activation, squeeze=False):
            super().__init__()
            hidden = cin * expand
            layers = [*conv_bn(cin, hidden, 1), activation()] if expand != 1 else []
            layers += [*conv_bn(hidden, hidden, 3, stride, groups=hidden), activation()]
            self.expanded = nn.Sequential(*layers)
            self.squeeze = nn.Sequential(nn.Conv2d(hidden, max(1, cin // 4), 1), nn.SiLU(),
                                         nn.Conv2d(max(1, cin // 4), hidden, 1), nn.Sigmoid()) if squeeze else None
            self.project = nn.Sequential(*conv_bn(hidden, cout, 1))
            self.residual = stride == 1 and cin == cout

        def forward(self, x):
            h = self.expanded(x)
            if self.squeeze is not None:
                h = h * self.squeeze(functional.adaptive_avg_pool2d(h, 1))
            h = self.project(h)
            return x + h if self.residual else h

    class ReLU6(nn.Module):
        def forward(self, x):
            return torch.clamp(x, 0.0, 6.0)

    # (expansion, output channels, repeats, first stride)
    mobilenet_v2_stages = [(1, 4, 1, 1), (6, 8, 2, 2), (6, 8, 3, 2), (6, 16, 4, 2), (6, 24, 3, 1), (6, 40, 3, 2),
                           (6, 80, 1, 1)]
    efficientnet_b0_stages = [(1, 4, 1, 1), (6, 6, 2, 2), (6, 10, 2, 2), (6, 20, 3, 2), (6, 28, 3, 1),
                              (6, 48, 4, 2), (6, 80, 1, 1)]

    class InvertedResidualNet(nn.Module):
        """MobileNetV2 (ReLU6 as a clamp) or EfficientNet-B0 (SiLU, squeeze-excite) at a quarter of the width."""

        def __init__(self, stages, activation, squeeze, stem=8, head=320, classes=10):
            super().__init__()
            layers = [*conv_bn(3, stem, 3, 2), activation()]
            cin = stem
            for expand, cout, repeats, stride in stages:
                for i in range(repeats):
                    layers.append(InvertedResidual(cin, cout, stride if i == 0 else 1, expand, activation, squeeze))
                    cin = cout
            layers += [*conv_bn(cin, head, 1), activation()]
            self.features = nn.Sequential(*layers)
            self.classifier = nn.Linear(head, classes)

        def forward(self, x):
            return self.classifier(torch.flatten(functional.adaptive_avg_pool2d(self.features(x), 1), 1))

    return {"small_unet": (SmallUNet, (1, 3, 16, 16)), "hard_activations": (HardActivations, (1, 3, 8, 8)),
            "resnet18": (ResNet18, (1, 3, 64, 64)),
            "mobilenet_v2": (lambda: InvertedResidualNet(mobilenet_v2_stages, ReLU6, False), (1, 3, 64, 64)),
            "efficientnet_b0": (lambda: InvertedResidualNet(efficientnet_b0_stages, nn.SiLU, True), (1, 3, 64, 64))}


# Exported a second time by torch's newer exporter, which writes the weights beside the .onnx file.
DYNAMO_EXPORTED = ["resnet18"]


def main(argv=None):
    import numpy as np
    import torch

    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for name, (make, shape) in models().items():
        seed = zlib.crc32(name.encode())
        torch.manual_seed(seed)
        module = make().eval()
        randomize_batch_norm(module, seed)
        x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed + 1))
        with torch.no_grad():
            y = module(x)
        np.savez(args.out / f"{name}.npz", input=x.numpy(), output=y.numpy())
        torch.onnx.export(module, (x,), str(args.out / f"{name}.onnx"), dynamo=False, input_names=["input"],
                          output_names=["output"], opset_version=17)
        print(f"e2e/{name}")
        if name in DYNAMO_EXPORTED:
            path = args.out / f"{name}_dynamo.onnx"
            torch.onnx.export(module, (x,), str(path), dynamo=True, external_data=True, input_names=["input"],
                              output_names=["output"], opset_version=18)
            print(f"e2e/{path.stem}")
        for path in sorted(args.out.glob(f"{name}*.onnx")):
            import onnxruntime
            session = onnxruntime.InferenceSession(str(path))
            reference = session.run(None, {session.get_inputs()[0].name: x.numpy()})[0]
            np.savez(path.with_suffix(".npz"), input=x.numpy(), output=y.numpy(), onnxruntime=reference)


def randomize_batch_norm(module, seed):
    """Running statistics away from 0 and 1, so folding them is checked."""
    import torch

    generator = torch.Generator().manual_seed(seed + 2)
    for layer in module.modules():
        if isinstance(layer, torch.nn.BatchNorm2d):
            layer.running_mean.copy_(torch.randn(layer.num_features, generator=generator) * 0.1)
            layer.running_var.copy_(torch.rand(layer.num_features, generator=generator) + 0.5)
            layer.weight.data.copy_(torch.rand(layer.num_features, generator=generator) + 0.5)
            layer.bias.data.copy_(torch.randn(layer.num_features, generator=generator) * 0.1)


if __name__ == "__main__":
    main()
