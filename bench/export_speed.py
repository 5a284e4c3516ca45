"""Export speed on the corpus models: TFLiteImporter.run and ZorvaneExporter.run timed apart.

    .venv/bin/python bench/export_speed.py [--repeat 20] [MODEL.tflite ...]

Each model is imported once for the exports; every export gets a fresh ExportGraph over
the same import graph (the planner rewrites the same `block` entries each time). Times are
the best of --repeat runs, printed lines captured. Default models: the corpus MobileNets.
"""
import argparse
import contextlib
import glob
import io
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(ROOT, "tools"))

from convert import ExportGraph  # noqa: E402
from timing import best_of  # noqa: E402
from zorvane_kfm.model_writer import ZorvaneExporter  # noqa: E402
from zorvane_kfm.tflite_reader import TFLiteImporter  # noqa: E402

DEFAULT_MODELS = sorted(glob.glob(os.path.join(ROOT, "tests", "models", "tflite", "mobilenet_*.tflite")))


def measure(model, repeat):
    with contextlib.redirect_stdout(io.StringIO()):
        imported = best_of(repeat, lambda: TFLiteImporter(input_model=model).run())
        graph, inputs, outputs = TFLiteImporter(input_model=model).run()
        results = {}

        def export():
            results["data"] = ZorvaneExporter(ExportGraph(graph, inputs, outputs), "bench").run()

        exported = best_of(repeat, export)
    return graph.number_of_nodes(), imported, exported, len(results["data"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("models", nargs="*", default=DEFAULT_MODELS)
    parser.add_argument("--repeat", type=int, default=20)
    args = parser.parse_args()
    print("| model | layers | import | export | export per layer | file |")
    print("| --- | ---: | ---: | ---: | ---: | ---: |")
    for model in args.models:
        layers, imported, exported, size = measure(model, args.repeat)
        print("| %s | %d | %.2f ms | %.2f ms | %.1f us | %d |" % (
            os.path.splitext(os.path.basename(model))[0], layers, imported * 1e3, exported * 1e3,
            exported / layers * 1e6, size))


if __name__ == "__main__":
    main()
