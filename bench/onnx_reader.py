"""Import time and peak memory of the ONNX reader on a ResNet-50 of about 100 MB (random
weights, made here with torch, not committed), against onnx.load on the same file.

    .venv/bin/python bench/onnx_reader.py [--models DIR] [--repeat 5]

The models are written by bench/make_resnet50.py with the tools venv's torch when DIR lacks them:
one from torch's TorchScript exporter (weights inside the .onnx), one from its newer exporter
(weights in a .data file beside it). "core" is `ONNXImporter(path)` with the tensor dependency
graph, the graph inputs and the initializers; "run" is the whole `ONNXImporter(path).run()`
(handlers and clean-up passes, the filters' transposes among them). Each measurement runs in a
fresh process, --repeat times (medians); peak memory is the growth of the peak resident set over
the process's state before the file is touched.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
TOOLS_PYTHON = os.environ.get("ONNX_TOOLS_PYTHON", "/work/tools-venv/bin/python")
MODELS = ("resnet50_legacy.onnx", "resnet50_dynamo.onnx")

MEASURE = r"""
import contextlib, io, json, resource, sys, time
import onnx
from zorvane_kfm.onnx_reader import ONNXImporter

def rss():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * resource.getpagesize()

def parse(path):
    return onnx.load(path)

def core_import(path):
    importer = ONNXImporter(path)
    with contextlib.redirect_stdout(io.StringIO()):
        importer.generate_import_graph()
        importer.import_inputs()
        importer.import_constants()
    return importer

def whole_run(path):
    with contextlib.redirect_stdout(io.StringIO()):
        return ONNXImporter(path).run()

what, path = sys.argv[1], sys.argv[2]
before = rss()
start = time.perf_counter()
kept = {"parse": parse, "core": core_import, "run": whole_run}[what](path)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "peak_growth": peak - before}))
"""


def measure(what, path, repeat):
    runs = []
    for _ in range(repeat):
        out = subprocess.run([sys.executable, "-c", MEASURE, what, str(path)], capture_output=True, text=True,
                             check=True)
        runs.append(json.loads(out.stdout.splitlines()[-1]))
    return (statistics.median(r["seconds"] for r in runs), statistics.median(r["peak_growth"] for r in runs))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=Path, default=Path("/tmp/zorvane-bench-onnx"))
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()
    if not all((args.models / name).exists() for name in MODELS):
        subprocess.run([TOOLS_PYTHON, str(ROOT / "bench" / "make_resnet50.py"), str(args.models)], check=True)
    print("| model | file | onnx.load | core | run | onnx.load peak | core peak | run peak | run peak / file |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for name in MODELS:
        path = args.models / name
        size = path.stat().st_size + sum(p.stat().st_size for p in args.models.glob(name + ".data"))
        figures = [measure(what, path, args.repeat) for what in ("parse", "core", "run")]
        print("| %s | %.1f MB | %s | %s |" % (
            name, size / 1e6, " | ".join("%.3f s" % seconds for seconds, _ in figures),
            " | ".join("%.1f MB" % (peak / 1e6) for _, peak in figures) + " | %.2f" % (figures[2][1] / size)))


if __name__ == "__main__":
    main()
