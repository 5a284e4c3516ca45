"""Regenerate the torch-exported ONNX models of tests/models/onnx/operators/.

Runs with torch from the tools venv (runs itself with $ONNX_TOOLS_PYTHON when it is missing):

    python tests/models/generators/onnx_operator_models.py [--out DIR]

Models, each with random weights (fixed seeds) through torch's TorchScript exporter at opset 11, and
<name>.npz with a fixed input:
    upsampling_head.onnx   convolution, a padded 3x3 average pool (torch counts the padding), bilinear
                           upsampling without aligned corners ("pytorch_half_pixel"), nearest upsampling
                           ("asymmetric", "floor") and a 1x1 convolution: an FPN-style decoder head.
"""
import sys
from pathlib import Path

from onnx_test_models import out_folder_or_rerun, seed_of

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "operators"


def upsampling_head():
    import torch
    from torch import nn
    from torch.nn import functional

    class UpsamplingHead(nn.Module):
        def __init__(self):
            super().__init__()
            self.stem = nn.Conv2d(3, 8, 3, padding=1)
            self.smooth = nn.AvgPool2d(3, stride=1, padding=1)
            self.head = nn.Conv2d(8, 4, 1)

        def forward(self, x):
            h = self.smooth(torch.relu(self.stem(x)))
            h = functional.interpolate(h, scale_factor=2, mode="bilinear", align_corners=False)
            h = functional.interpolate(h, scale_factor=2, mode="nearest")
            return self.head(h)

    return UpsamplingHead, (1, 3, 6, 5)


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnx", "torch"))
    if out is None:
        return
    import numpy as np
    import torch

    out.mkdir(parents=True, exist_ok=True)
    for name, (make, shape) in {"upsampling_head": upsampling_head()}.items():
        torch.manual_seed(seed_of(name))
        module = make().eval()
        x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed_of(name) + 1))
        np.savez(out / f"{name}.npz", input=x.numpy())
        torch.onnx.export(module, (x,), str(out / f"{name}.onnx"), dynamo=False, input_names=["x"],
                          output_names=["y"], opset_version=11)
        print(f"operators/{name}")


if __name__ == "__main__":
    main(sys.argv[1:])
