"""Regenerate the NNEF test models under tests/models/nnef/.

NNEF models are made by nnef-tools from the project's own sources:
- TFLite fixtures of tests/models/tflite/ (converted with --io-transpose, so the NNEF model is
  channels-first throughout and its inputs and outputs are the TFLite ones transposed);
- small torch networks with random weights (fixed seeds), exported to ONNX with
  torch.onnx.export; the .onnx files are kept beside the NNEF models.

Each model is written as a graph directory `<name>.nnef/` (graph.nnef and the variables' .dat
files) and as the graph file alone, `<name>.graph.nnef`. `<name>.npz` holds the source model's
reference run: `input:<nnef name>` as fed and `output:<nnef name>` as produced, in the source
model's own layout (NHWC for TFLite sources, NCHW for ONNX ones). nnef-tools writes `relu6` as
a fragment of its own; the NNEF parser's shape inference knows only standard operations, so
its calls are written as the standard `clamp(x, 0.0, 6.0)`.

Needs torch, onnx, onnxruntime, ai-edge-litert and nnef-tools (not project dependencies):

    /work/tools-venv/bin/python tests/models/generators/nnef_test_models.py [--only NAME ...] [--out DIR]

tests/models/generators/make_test_models.py --nnef runs this after the TFLite models, with the interpreter that
NNEF_TOOLS_PYTHON names.
"""
import argparse
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import numpy as np

REPO = Path(__file__).resolve().parents[3]
DEFAULT_OUT = REPO / "tests" / "models" / "nnef"
TFLITE = REPO / "tests" / "models" / "tflite"

TFLITE_SOURCES = ["mobilenet_v2_float32", "arithmetic_float32", "prelu_l2_norm_float32"]


def torch_models():
    import torch
    from torch import nn
    import torch.nn.functional as F

    class SmallCnn(nn.Module):
        """Convolutions (plain, depthwise, dilated), batch norm, pools, linear, softmax."""

        def __init__(self):
            super().__init__()
            self.conv = nn.Conv2d(3, 8, 3, padding=1)
            self.bn = nn.BatchNorm2d(8)
            self.depthwise = nn.Conv2d(8, 8, 3, stride=2, padding=1, groups=8)
            self.dilated = nn.Conv2d(8, 12, 3, padding=2, dilation=2)
            self.pointwise = nn.Conv2d(12, 16, 1, bias=False)
            self.fc = nn.Linear(16 * 4 * 4, 10)

        def forward(self, x):
            x = F.relu(self.bn(self.conv(x)))
            x = F.relu6(self.depthwise(x))
            x = F.max_pool2d(torch.sigmoid(self.dilated(x)), 2)
            x = F.avg_pool2d(self.pointwise(x), 3, stride=1, padding=1)
            return F.softmax(self.fc(torch.flatten(x, 1)), dim=1)

    class Shaping(nn.Module):
        """Element-wise operations, pad, slice, concat, reductions, leaky relu and matmul."""

        def __init__(self):
            super().__init__()
            self.scale = nn.Parameter(torch.rand(1, 4, 1, 1) + 0.5)
            self.weight = nn.Parameter(torch.rand(24, 5) - 0.5)
            self.pad = nn.ZeroPad2d((1, 1, 2, 0))

        def forward(self, x):
            a = torch.tanh(x) * self.scale + torch.abs(x)
            b = self.pad(a)
            c = b[:, 1:3, :, 2:8]
            d = torch.cat([c, F.leaky_relu(c, 0.2) * 2.0], dim=1)
            e = d - d.mean(dim=(2, 3), keepdim=True)
            m = e.mean(dim=(1, 2), keepdim=True)
            return e, torch.matmul(m.reshape(1, 6), self.weight[:6])

    return {"small_cnn": (SmallCnn(), [1, 3, 16, 16]), "shaping_ops": (Shaping(), [1, 4, 8, 8])}


def nnef_tools(source, source_format, target, *extra):
    command = [sys.executable, "-m", "nnef_tools.convert", "--input-model", str(source), "--input-format",
               source_format, "--output-format", "nnef", "--output-model", str(target), "--optimize", *extra]
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def standard_relu6(graph_file):
    text = graph_file.read_text()
    text = re.sub(r"extension KHR_enable_\w+;\n", "", text)
    text = re.sub(r"fragment relu6\(.*?\n\}\n", "", text, flags=re.S)
    text = re.sub(r"\brelu6\(([^()]*)\)", r"clamp(\1, 0.0, 6.0)", text)
    graph_file.write_text(text)


def nnef_io(graph_dir):
    import nnef
    graph = nnef.load_graph(str(graph_dir))
    return list(graph.inputs), list(graph.outputs)


def write_model(name, make_nnef, reference, out):
    target = out / f"{name}.nnef"
    if target.exists():
        shutil.rmtree(target)
    make_nnef(target)
    standard_relu6(target / "graph.nnef")
    shutil.copyfile(target / "graph.nnef", out / f"{name}.graph.nnef")
    inputs, outputs = nnef_io(target)
    feeds, results = reference()
    arrays = {f"input:{n}": a for n, a in zip(inputs, feeds)}
    arrays.update({f"output:{n}": a for n, a in zip(outputs, results)})
    np.savez(out / f"{name}.npz", **arrays)
    size = sum(f.stat().st_size for f in target.iterdir())
    print(f"{name:30s} {size:9d} bytes  inputs {inputs} outputs {outputs}")


def from_tflite(name, out):
    source = TFLITE / f"{name}.tflite"

    def reference():
        from ai_edge_litert.interpreter import Interpreter
        run = np.load(TFLITE / f"{name}.npz")
        interpreter = Interpreter(model_path=str(source))
        feeds = [run[f"input:{d['name']}"] for d in interpreter.get_input_details()]
        results = [run[f"output:{d['name']}"] for d in interpreter.get_output_details()]
        return feeds, results

    write_model(name, lambda target: nnef_tools(source, "tflite", target, "--io-transpose"), reference, out)


def from_torch(name, module, shape, out):
    import onnxruntime
    import torch
    torch.manual_seed(sum(map(ord, name)))
    module.eval()
    with torch.no_grad():
        for parameter in module.parameters():
            parameter.copy_(torch.rand_like(parameter) - 0.5)
        for buffer_name, buffer in module.named_buffers():
            if buffer_name.endswith("running_var"):
                buffer.copy_(torch.rand_like(buffer) + 0.5)
            elif buffer_name.endswith("running_mean"):
                buffer.copy_(torch.rand_like(buffer) - 0.5)
    onnx_file = out / f"{name}.onnx"
    example = torch.rand(*shape)
    torch.onnx.export(module, (example,), str(onnx_file), opset_version=13, dynamo=False)
    # onnxruntime's basic level folds the exporter's computed pads and shapes into constants.
    options = onnxruntime.SessionOptions()
    options.graph_optimization_level = onnxruntime.GraphOptimizationLevel.ORT_ENABLE_BASIC
    options.optimized_model_filepath = str(onnx_file)
    onnxruntime.InferenceSession(str(onnx_file), options)
    feed = np.random.default_rng(sum(map(ord, name))).random(shape, dtype=np.float32)

    def reference():
        session = onnxruntime.InferenceSession(str(onnx_file))
        return [feed], session.run(None, {session.get_inputs()[0].name: feed})

    write_model(name, lambda target: nnef_tools(onnx_file, "onnx", target, ), reference, out)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", type=Path, default=DEFAULT_OUT)
    parser.add_argument("--only", nargs="*", help="model names to regenerate")
    args = parser.parse_args()
    args.out.mkdir(parents=True, exist_ok=True)
    wanted = lambda name: not args.only or name in args.only  # noqa: E731
    for name, (module, shape) in torch_models().items():
        if wanted(name):
            from_torch(name, module, shape, args.out)
    for name in TFLITE_SOURCES:
        if wanted(name):
            from_tflite(name, args.out)
    if not args.only:
        import nnef_layout_models  # small ONNX models whose data changes rank or layout
        nnef_layout_models.main([])


if __name__ == "__main__":
    main()
