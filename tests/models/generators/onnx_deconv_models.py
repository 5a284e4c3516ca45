"""torch.nn.ConvTranspose2d layers exported by torch's older exporter (dynamo=False), random weights.

    python tests/models/generators/onnx_deconv_models.py [--out DIR]

Writes tests/models/onnx/deconv/<case>.onnx: one transposed convolution over an input of
[1, 3, 5, 4] per case, its output_padding above, equal to or below its end padding (torch's
`padding`), with and without a bias. Where output_padding is above the padding, the output reaches
past the full transposed convolution: onnxruntime fills those rows and columns with the bias alone.
Needs torch and onnx (torch==2.13.0 in a venv of its own).
"""
import argparse
from pathlib import Path

DEFAULT_OUT = Path(__file__).resolve().parents[3] / "tests" / "models" / "onnx" / "deconv"
SHAPE = (1, 3, 5, 4)

# case: ConvTranspose2d(3, 4, ...) keyword arguments
CASES = {
    # the extra row and column lie past the full output: kernel 2 under stride 3
    "beyond_end": dict(kernel_size=2, stride=3, output_padding=1),
    "beyond_end_no_bias": dict(kernel_size=2, stride=3, output_padding=1, bias=False),
    # two rows past the end in height, beside a padding of 1 that crops the start
    "beyond_end_cropped_start": dict(kernel_size=(3, 2), stride=(4, 2), padding=1, output_padding=(3, 1)),
    "equal_to_end": dict(kernel_size=3, stride=2, padding=1, output_padding=1),
    "below_end": dict(kernel_size=4, stride=3, padding=2, output_padding=1, bias=False),
}


def export(name, arguments, path):
    import torch
    from torch import nn

    torch.manual_seed(sum(map(ord, name)))
    layer = nn.ConvTranspose2d(3, 4, **arguments).eval()
    if layer.bias is not None:  # far from 0, so that rows holding the bias alone show
        layer.bias.data.uniform_(1.0, 2.0)
    torch.onnx.export(layer, torch.randn(SHAPE), str(path), dynamo=False, opset_version=13,
                      input_names=["input"], output_names=["output"])
    print(f"{path.parent.name}/{path.name} {path.stat().st_size}")


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    args = parser.parse_args(argv)
    args.out.mkdir(parents=True, exist_ok=True)
    for name, arguments in CASES.items():
        export(name, arguments, args.out / f"{name}.onnx")


if __name__ == "__main__":
    main()
