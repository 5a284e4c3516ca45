"""Import time and peak memory of the ONNX reader's core on a ResNet-50 of about 100 MB (random
weights, made here with torch, not committed), against onnx.load on the same file.

    .venv/bin/python bench/onnx_reader.py [--models DIR]

The models are written by bench/make_resnet50.py with the tools venv's torch when DIR lacks them:
one from torch's TorchScript exporter (weights inside the .onnx), one from its newer exporter
(weights in a .data file beside it). Each measurement runs in a fresh process: best of three
times; peak memory is the growth of the resident set over the process's state before the file
is touched.
"""
import argparse
import json
import os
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

what, path = sys.argv[1], sys.argv[2]
before = rss()
start = time.perf_counter()
kept = (parse if what == "parse" else core_import)(path)
seconds = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
print(json.dumps({"seconds": seconds, "peak_growth": peak - before}))
"""


def measure(what, path):
    runs = []
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", MEASURE, what, str(path)], capture_output=True, text=True,
                             check=True)
        runs.append(json.loads(out.stdout.splitlines()[-1]))
    return min(r["seconds"] for r in runs), min(r["peak_growth"] for r in runs)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--models", type=Path, default=Path("/tmp/zorvane-bench-onnx"))
    args = parser.parse_args()
    if not all((args.models / name).exists() for name in MODELS):
        subprocess.run([TOOLS_PYTHON, str(ROOT / "bench" / "make_resnet50.py"), str(args.models)], check=True)
    print(f"{'model':24s} {'file MB':>8s} {'onnx.load s':>12s} {'import s':>9s} {'ratio':>6s} "
          f"{'load peak MB':>13s} {'import peak MB':>15s} {'peak/file':>10s}")
    for name in MODELS:
        path = args.models / name
        size = path.stat().st_size + sum(p.stat().st_size for p in args.models.glob(name + ".data"))
        parse_s, parse_peak = measure("parse", path)
        import_s, import_peak = measure("import", path)
        print(f"{name:24s} {size / 1e6:8.1f} {parse_s:12.3f} {import_s:9.3f} {import_s / parse_s:6.2f} "
              f"{parse_peak / 1e6:13.1f} {import_peak / 1e6:15.1f} {import_peak / size:10.2f}")


if __name__ == "__main__":
    main()
