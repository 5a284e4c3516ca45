"""The writer's check of each layer's stated shape against what its inputs give, timed beside
the scale check before it and the whole export, on one import graph per model.

    .venv/bin/python bench/layer_shapes.py [--repeat 21] [--chain 20000] [MODEL ...]

Each model is imported once with the command's defaults; the times are the best of --repeat
calls of `check_layer_shapes`, `validate_model` and `ZorvaneExporter.run` (a fresh ExportGraph
for each run). Default models: the committed models with the most nodes; --chain N adds an ONNX
chain of N nodes (Add and Relu by turns).
"""
import argparse
import contextlib
import io
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))
sys.path.insert(0, HERE)

import convert  # noqa: E402
from convert import ExportGraph  # noqa: E402
from convert_bench import chain_model  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402

MODELS = os.path.join(ROOT, "tests", "models")
DEFAULT_MODELS = [os.path.join(MODELS, "onnx", "e2e", "efficientnet_b0.onnx"),
                  os.path.join(MODELS, "tflite", "mobilenet_v3_small_float32.tflite"),
                  os.path.join(MODELS, "tflite", "mobilenet_v2_int8.tflite"),
                  os.path.join(MODELS, "nnef", "mobilenet_v2_float32.nnef")]


def best_of(repeat, action):
    best = float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        action()
        best = min(best, time.perf_counter() - start)
    return best


def measure(model, repeat):
    with contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = convert.import_model(model)
        exporter = ZorvaneExporter(ExportGraph(graph, inputs, outputs), "bench")
        exporter.graph.optimize()
        checked = best_of(repeat, exporter.check_layer_shapes)
        scales = best_of(repeat, exporter.validate_model)
        whole = best_of(repeat, lambda: ZorvaneExporter(ExportGraph(graph, inputs, outputs), "bench").run())
    return graph.number_of_nodes(), checked, scales, whole


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("models", nargs="*")
    parser.add_argument("--repeat", type=int, default=21)
    parser.add_argument("--chain", type=int, action="append", default=[], help="add an ONNX chain of N nodes")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        models = (args.models or DEFAULT_MODELS) + [chain_model(n, folder) for n in args.chain]
        print("| model | nodes | check_layer_shapes | per node | validate_model | export (run) | check / export |")
        print("|---|---|---|---|---|---|---|")
        for model in models:
            nodes, checked, scales, whole = measure(model, args.repeat)
            print("| %s | %d | %.2f ms | %.2f us | %.2f ms | %.1f ms | %.1f %% |" % (
                os.path.relpath(model, ROOT), nodes, checked * 1e3, checked * 1e6 / nodes, scales * 1e3, whole * 1e3,
                100 * checked / whole))


if __name__ == "__main__":
    main()
