"""ONNX models for the end-to-end layout checks, exported by torch with random weights.

    /work/tools-venv/bin/python tools/onnx_e2e_models.py [--out DIR]

Writes tests/models/onnx/e2e/<name>.onnx and <name>.npz (the input and torch's output).
"""
import argparse
import zlib
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parent.parent / "tests" / "models" / "onnx" / "e2e"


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

    return {"small_unet": (SmallUNet, (1, 3, 16, 16)), "hard_activations": (HardActivations, (1, 3, 8, 8))}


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
        x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed + 1))
        with torch.no_grad():
            y = module(x)
        np.savez(args.out / f"{name}.npz", input=x.numpy(), output=y.numpy())
        torch.onnx.export(module, (x,), str(args.out / f"{name}.onnx"), dynamo=False, input_names=["input"],
                          output_names=["output"], opset_version=17)
        print(f"e2e/{name}")


if __name__ == "__main__":
    main()
