"""torch's eager-mode quantized networks (torchvision's quantizable resnet18, mobilenet_v2, googlenet,
made by tools/onnx_eager_quant_models.py --torchvision DIR): each converted by a command in a process
of its own (wall time, peak resident memory, the last line), then, where it converts, every layer
that holds a tensor of the model compared with onnxruntime's value of that tensor, in steps of the
layer's scale (float layers in absolute terms).

Run: .venv/bin/python bench/eager_quant.py [--command CMD] MODEL.onnx ...
`--command` converts with another build's command (/work/main/scripts/convert), numbers not compared.
"""
import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(ROOT / "tests"), str(ROOT / "tests" / "e2e"), str(ROOT / "tools")]

from kfm_eval import dequantize, evaluated_layers  # noqa: E402
from test_onnx_layout_numbers import as_written, converted  # noqa: E402
from test_onnx_qdq_outputs import every_tensor, layer_view  # noqa: E402


def command_run(command, model):
    with tempfile.TemporaryDirectory() as folder:
        started = time.perf_counter()
        child = subprocess.Popen([command, str(model), os.path.join(folder, "out.kfm")], stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        _, status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - started
        lines = (child.stdout.read() + child.stderr.read()).decode(errors="replace").strip().splitlines()
    return elapsed, usage.ru_maxrss // 1024, status == 0, lines[-1] if lines else ""


def worst_steps(model):
    """The largest difference of a quantized layer in steps of its scale, the largest of a float layer,
    and how many layers of each were compared."""
    x = np.random.default_rng(61).standard_normal([1, 3, 224, 224]).astype(np.float32)
    reference = every_tensor(model, {"input": x})
    kfm_bytes, graph, inputs, _ = converted(model)
    _, layers, values = evaluated_layers(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})
    steps, floats = [0.0], [0.0]
    for layer, value in zip(layers, values):
        if layer.op in ("input", "constant") or layer.name not in reference:
            continue
        expected = reference[layer.name]
        if np.issubdtype(expected.dtype, np.integer):
            expected = dequantize(layer, expected)
        difference = np.abs(value - layer_view(graph, layer.name, value.shape, expected.astype(np.float64))).max()
        if layer.quantized:
            steps.append(difference / np.max(layer.scale))
        else:
            floats.append(difference)
    return max(steps), len(steps) - 1, max(floats), len(floats) - 1


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", default=str(ROOT / "scripts" / "convert"))
    parser.add_argument("models", nargs="+", type=Path)
    args = parser.parse_args()
    print("| model | bytes | time | peak memory | outcome | quantized layers: most steps off | float layers: "
          "most off |")
    print("| --- | ---: | ---: | ---: | --- | --- | --- |")
    for model in args.models:
        elapsed, peak, converts, line = command_run(args.command, model)
        numbers = ("", "")
        if converts and args.command == parser.get_default("command"):
            steps, quantized, worst, floats = worst_steps(model)
            numbers = ("%.2f (%d layers)" % (steps, quantized), "%.2e (%d layers)" % (worst, floats))
            line = "converted"
        print("| %s | %d | %.2f s | %d MiB | %s | %s | %s |" % (model.stem, model.stat().st_size, elapsed, peak,
                                                               line[:120], *numbers), flush=True)


if __name__ == "__main__":
    main()
