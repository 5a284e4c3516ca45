"""Import time of the TensorFlow-made TFLite models (reader, handlers and
clean-up passes), best of five runs, and nodes per millisecond."""

import contextlib
import io
import sys
import time
from pathlib import Path

from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = Path(__file__).resolve().parents[1] / "tests" / "models" / "tflite"
NAMES = [f"{family}_{variant}" for family in ("mobilenet_v2", "mobilenet_v3_small", "conv_ops")
         for variant in ("float32", "float16", "int8")]


def best_time(path, runs=5):
    best, nodes = float("inf"), 0
    for _ in range(runs):
        start = time.perf_counter()
        with contextlib.redirect_stdout(io.StringIO()):
            graph, _, _ = TFLiteImporter(str(path)).run()
        best = min(best, time.perf_counter() - start)
        nodes = len(graph)
    return best, nodes


def main(names):
    print("| model | nodes after clean-up | time | nodes per ms |")
    print("| --- | ---: | ---: | ---: |")
    for name in names:
        seconds, nodes = best_time(MODELS / f"{name}.tflite")
        print(f"| {name} | {nodes} | {seconds * 1000:.1f} ms | {nodes / (seconds * 1000):.0f} |")


if __name__ == "__main__":
    main(sys.argv[1:] or NAMES)
