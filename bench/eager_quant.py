"""torch's eager-mode quantized networks (torchvision's quantizable resnet18, mobilenet_v2, googlenet,
made by tests/models/generators/onnx_eager_quant_models.py --torchvision DIR): each converted by a command in a process
of its own (wall time, peak resident memory, the last line), then, where it converts, every layer
that holds a tensor of the model computed from onnxruntime's values of its inputs and compared with
onnxruntime's value of that tensor, in steps of the layer's scale (float layers in absolute terms; a
one-step difference is a value at a rounding tie, which float32 and float64 settle apart), and
the output computed from the input alone, in steps of the output's scale.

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

import onnx  # noqa: E402
from kfm_eval import evaluate  # noqa: E402
from onnx_reference import reference_session  # noqa: E402
from test_onnx_layout_numbers import as_written, converted  # noqa: E402
from test_onnx_qdq_outputs import layer_by_layer, output_step  # noqa: E402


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
    """Each layer computed from onnxruntime's values of its inputs: the largest difference of a quantized
    layer in steps of its scale, of a float layer, and how many layers of each were compared; then the
    output computed from the input alone, in steps of the output's scale."""
    x = np.random.default_rng(61).standard_normal([1, 3, 224, 224]).astype(np.float32)
    steps, floats = [], []
    for layer, value, expected in layer_by_layer(model, x):
        difference = np.abs(value - expected).max()
        if layer.quantized:
            steps.append(difference / np.max(layer.scale))
        else:
            floats.append(difference)
    reference = reference_session(model).run(None, {"input": x})[0]
    kfm_bytes, graph, inputs, outputs = converted(model)
    actual = evaluate(kfm_bytes, {inputs[0]: as_written(graph, inputs[0], x)})[outputs[0]]
    output = np.abs(actual - reference).max() / output_step(onnx.load(str(model)), outputs[0])
    return max(steps), len(steps), max(floats), len(floats), output


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--command", default=str(ROOT / "scripts" / "convert"))
    parser.add_argument("models", nargs="+", type=Path)
    args = parser.parse_args()
    print("| model | bytes | time | peak memory | outcome | quantized layers: most steps off | float layers: "
          "most off | output: steps off |")
    print("| --- | ---: | ---: | ---: | --- | --- | --- | --- |")
    # the commands first: a child forked later would count the memory this process then holds
    runs = [command_run(args.command, model) for model in args.models]
    for model, (elapsed, peak, converts, line) in zip(args.models, runs):
        numbers = ("", "", "")
        if converts and args.command == parser.get_default("command"):
            steps, quantized, worst, floats, output = worst_steps(model)
            numbers = ("%.2f (%d layers)" % (steps, quantized), "%.2e (%d layers)" % (worst, floats), "%.2f" % output)
            line = "converted"
        print("| %s | %d | %.2f s | %d MiB | %s | %s | %s | %s |" % (model.stem, model.stat().st_size, elapsed, peak,
                                                               line[:120], *numbers), flush=True)


if __name__ == "__main__":
    main()
