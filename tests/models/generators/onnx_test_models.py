"""Regenerate the ONNX test models under tests/models/onnx/.

Runs with torch and onnx from the tools venv (runs itself with $ONNX_TOOLS_PYTHON when they are missing):

    python tests/models/generators/onnx_test_models.py [--out DIR]

Models:
    torch/<name>_legacy.onnx    small torch networks with random weights (fixed seeds), exported by
                                torch's TorchScript exporter with a symbolic batch dimension;
    torch/<name>_dynamo.onnx    the same networks through torch's newer exporter, which writes the
                                weights as external data beside the model (<name>_dynamo.onnx.data);
    torch/<name>.npz            the fixed input and torch's output for it;
    node/<case>.onnx + .npz     node test cases shipped inside the onnx wheel
                                (onnx.backend.test.case.node.collect_testcases) for the operators
                                the reader's core imports, with their inputs and expected outputs.
"""
import argparse
import importlib
import os
import subprocess
import sys
import warnings
import zlib
from pathlib import Path

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "onnx"
TOOLS_PYTHON = os.environ.get("ONNX_TOOLS_PYTHON", "/work/tools-venv/bin/python")

# Node test cases of the element-wise operators the core imports itself.
NODE_CASES = [
    "test_add", "test_add_bcast", "test_add_uint8", "test_sub", "test_sub_bcast", "test_mul", "test_mul_bcast",
    "test_div", "test_div_bcast", "test_pow", "test_pow_bcast_scalar", "test_exp", "test_log", "test_relu",
    "test_sigmoid", "test_tanh",
]


def out_folder_or_rerun(script, description, default_out, argv, modules):
    """The --out folder of `argv`, or None once `script` ran under $ONNX_TOOLS_PYTHON because one of
    `modules` is missing here."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("--out", type=Path, default=default_out)
    args = parser.parse_args(argv)
    try:
        for module in modules:
            importlib.import_module(module)
    except ImportError:
        subprocess.run([TOOLS_PYTHON, script, "--out", str(args.out)], check=True)
        return None
    return args.out


def seed_of(name):
    return zlib.crc32(name.encode())


def torch_models():
    import torch
    from torch import nn

    class SmallCnn(nn.Module):
        """Conv, batch norm, relu, pooling, a residual add and a classifier."""

        def __init__(self):
            super().__init__()
            self.conv1 = nn.Conv2d(3, 8, 3, padding=1)
            self.bn1 = nn.BatchNorm2d(8)
            self.conv2 = nn.Conv2d(8, 8, 3, padding=1)
            self.pool = nn.MaxPool2d(2)
            self.head = nn.Linear(8, 4)

        def forward(self, x):
            h = torch.relu(self.bn1(self.conv1(x)))
            h = self.pool(torch.relu(self.conv2(h) + h))
            return self.head(h.mean(dim=(2, 3)))

    class Elementwise(nn.Module):
        """Only the element-wise operators: sums, products and activations of an input and constants."""

        def __init__(self):
            super().__init__()
            self.scale = nn.Parameter(torch.randn(1, 3, 1, 1))
            self.shift = nn.Parameter(torch.randn(3, 1, 1))
            self.offset = nn.Parameter(torch.rand(1) + 1.0)

        def forward(self, x):
            h = torch.sigmoid(x * self.scale + self.shift)
            return torch.tanh(h - torch.exp(x)) / (torch.relu(x) + self.offset)

    return {"small_cnn": (SmallCnn, (1, 3, 16, 16)), "elementwise": (Elementwise, (1, 3, 8, 8))}


def write_torch_models(out):
    import numpy as np
    import torch

    folder = out / "torch"
    folder.mkdir(parents=True, exist_ok=True)
    for name, (make, shape) in torch_models().items():
        torch.manual_seed(seed_of(name))
        module = make().eval()
        for parameter in module.state_dict().values():
            if parameter.dtype.is_floating_point and parameter.dim() == 1:
                parameter.uniform_(0.5, 1.5)  # batch-norm statistics and biases away from 0 and 1
        x = torch.randn(*shape, generator=torch.Generator().manual_seed(seed_of(name) + 1))
        with torch.no_grad():
            y = module(x)
        np.savez(folder / f"{name}.npz", input=x.numpy(), output=y.numpy())
        torch.onnx.export(module, (x,), str(folder / f"{name}_legacy.onnx"), dynamo=False, input_names=["input"],
                          output_names=["output"], dynamic_axes={"input": {0: "batch"}, "output": {0: "batch"}},
                          opset_version=17)
        batch = {0: torch.export.Dim("batch", min=1, max=64)}
        program = torch.onnx.export(module, (x,), dynamo=True, input_names=["input"], output_names=["output"],
                                    dynamic_shapes=(batch,))
        program.save(str(folder / f"{name}_dynamo.onnx"), external_data=True)
        print(f"torch/{name}: legacy and dynamo")


def write_node_cases(out):
    import numpy as np
    import onnx
    from onnx.backend.test.case.node import collect_testcases

    folder = out / "node"
    folder.mkdir(parents=True, exist_ok=True)
    with warnings.catch_warnings():  # the collection computes every case's outputs, some noisily
        warnings.simplefilter("ignore")
        cases = {case.name: case for case in collect_testcases(None)}
    for name in NODE_CASES:
        case = cases[name]
        inputs, outputs = case.data_sets[0]
        onnx.save(case.model, str(folder / f"{name}.onnx"))
        arrays = {f"input_{i}": np.asarray(v) for i, v in enumerate(inputs)}
        arrays.update({f"output_{i}": np.asarray(v) for i, v in enumerate(outputs)})
        np.savez(folder / f"{name}.npz", **arrays)
        print(f"node/{name}")


def main(argv=None):
    out = out_folder_or_rerun(__file__, __doc__.splitlines()[0], DEFAULT_OUT, argv, ("onnx", "torch"))
    if out is None:
        return
    write_torch_models(out)
    write_node_cases(out)


if __name__ == "__main__":
    main(sys.argv[1:])
