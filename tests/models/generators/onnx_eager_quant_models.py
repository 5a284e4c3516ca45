"""Eager-mode quantized torch networks exported by torch's older exporter (dynamo=False), random weights.

    /work/tools-venv/bin/python tests/models/generators/onnx_eager_quant_models.py [--out DIR] [--torchvision DIR]

Writes tests/models/onnx/eager_quant/tiny_opset13.onnx and tiny_opset17.onnx; with --torchvision,
torchvision's quantizable resnet18, mobilenet_v2 and googlenet (random weights, 224 x 224) in DIR as
well, for bench/eager_quant.py (too large to commit). With the qnnpack backend the exporter writes
every quantized tensor as QuantizeLinear -> Cast (to the same uint8) -> DequantizeLinear, and each
bias as DequantizeLinear of a Cast of a ConstantOfShape, as it does for the torchvision networks.
The tiny net holds the parts those are made of: fused Conv + BatchNorm + ReLU, a residual add
(FloatFunctional), a depthwise convolution, max pooling, a concatenation, global average pooling,
flatten and Linear.
"""
import argparse
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "eager_quant"
SHAPE = (1, 3, 12, 12)


def quantized(net, shape):
    """`net` (fused, in eval mode) quantized for qnnpack, calibrated on a few random inputs."""
    import torch
    from torch.ao import quantization

    torch.backends.quantized.engine = "qnnpack"
    net.qconfig = quantization.get_default_qconfig("qnnpack")
    quantization.prepare(net, inplace=True)
    with torch.no_grad():
        for _ in range(8):
            net(torch.randn(shape))
    return quantization.convert(net, inplace=True)


def tiny_net():
    import torch
    from torch import nn
    from torch.ao import quantization

    class Tiny(nn.Module):
        def __init__(self):
            super().__init__()
            self.quant = quantization.QuantStub()
            self.stem = nn.Sequential(nn.Conv2d(3, 8, 3, padding=1, bias=False), nn.BatchNorm2d(8), nn.ReLU())
            self.depthwise = nn.Sequential(nn.Conv2d(8, 8, 3, padding=1, groups=8, bias=False), nn.BatchNorm2d(8))
            self.residual = nn.quantized.FloatFunctional()
            self.pool = nn.MaxPool2d(3, stride=2, ceil_mode=True)
            self.branch = nn.Sequential(nn.Conv2d(8, 4, 1), nn.ReLU())
            self.joined = nn.quantized.FloatFunctional()
            self.average = nn.AdaptiveAvgPool2d(1)
            self.fc = nn.Linear(12, 5)
            self.dequant = quantization.DeQuantStub()

        def forward(self, x):
            x = self.stem(self.quant(x))
            x = self.pool(self.residual.add(x, self.depthwise(x)))
            x = self.joined.cat([x, self.branch(x)], 1)
            return self.dequant(self.fc(torch.flatten(self.average(x), 1)))

        def fuse(self):
            quantization.fuse_modules(self, [["stem.0", "stem.1", "stem.2"], ["depthwise.0", "depthwise.1"],
                                             ["branch.0", "branch.1"]], inplace=True)

    torch.manual_seed(61)
    net = Tiny()
    for module in net.modules():  # batch norms with statistics of their own, as a trained net has
        if isinstance(module, nn.BatchNorm2d):
            module.running_mean.uniform_(-0.5, 0.5)
            module.running_var.uniform_(0.5, 2.0)
            module.weight.data.uniform_(0.5, 1.5)
            module.bias.data.uniform_(-0.5, 0.5)
    net.eval()
    net.fuse()
    return quantized(net, SHAPE)


def torchvision_nets():
    import torch
    from torchvision.models import quantization

    torch.manual_seed(61)
    for name in ("resnet18", "mobilenet_v2", "googlenet"):
        options = {"aux_logits": False, "init_weights": True} if name == "googlenet" else {}
        net = getattr(quantization, name)(weights=None, quantize=False, **options).eval()
        net.fuse_model()
        yield name, quantized(net, (1, 3, 224, 224)), (1, 3, 224, 224)


def export(net, shape, path, opset):
    import torch

    torch.onnx.export(net, torch.randn(shape), str(path), dynamo=False, opset_version=opset,
                      input_names=["input"], output_names=["output"])
    print(f"{path.parent.name}/{path.name} {path.stat().st_size}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--torchvision", type=Path)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    net = tiny_net()
    for opset in (13, 17):
        export(net, SHAPE, args.out / f"tiny_opset{opset}.onnx", opset)
    if args.torchvision:
        args.torchvision.mkdir(parents=True, exist_ok=True)
        for name, net, shape in torchvision_nets():
            for opset in (13, 17):
                export(net, shape, args.torchvision / f"{name}_opset{opset}.onnx", opset)


if __name__ == "__main__":
    main()
