"""NNEF conversion time and peak memory on the largest NNEF fixture, ours (NNEF to KFM)
beside nnef-tools converting the same model (NNEF to ONNX).

    .venv/bin/python bench/nnef_reader.py [--repeat 3] [--peer-python PYTHON] [MODEL_DIR]

The peer runs under --peer-python (default /work/tools-venv/bin/python, any interpreter with
nnef-tools and onnx). Each conversion runs in a fresh process: time is the best of --repeat
runs of the conversion alone (imports excluded), memory the growth of the peak resident set
over the resident set after imports. Ratios are peer / ours: above 1 means we are faster or
smaller.
"""
import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OURS = os.path.join(ROOT, ".venv", "bin", "python")
DEFAULT_MODEL = os.path.join(ROOT, "tests", "models", "nnef", "mobilenet_v2_float32.nnef")

CHILD = r"""
import json, resource, sys, time, tempfile, os, io, contextlib
def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
model, repeat = sys.argv[1], int(sys.argv[2])
out = tempfile.mkdtemp()
%s
base = rss_kib()
times, log = [], io.StringIO()
for _ in range(repeat):
    start = time.perf_counter()
    with contextlib.redirect_stdout(log), contextlib.redirect_stderr(log):
        convert()
    times.append(time.perf_counter() - start)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
print(json.dumps({"seconds": min(times), "peak_kib": max(peak - base, 0)}))
"""

OURS_SETUP = r"""
sys.path.insert(0, %r)
from convert import ExportGraph
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.model_writer import ZorvaneExporter
def convert():
    graph, inputs, outputs = NNEFImporter(input_model=model, nnef_format="nchw").run()
    data = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="bench").run()
    open(os.path.join(out, "m.kfm"), "wb").write(data)
""" % os.path.join(ROOT, "tools")

PEER_SETUP = r"""
import runpy, shutil
import nnef_tools.convert, onnx
def convert():
    target = os.path.join(out, "m.onnx")
    if os.path.exists(target):
        os.remove(target)
    sys.argv = ["convert", "--input-model", model, "--input-format", "nnef", "--output-format", "onnx",
                "--output-model", target]
    try:
        runpy.run_module("nnef_tools.convert", run_name="__main__")
    except SystemExit as end:
        if end.code not in (None, 0):
            raise
    if not os.path.getsize(target):
        raise SystemExit("wrote no model")
"""


def measure(python, setup, model, repeat):
    result = subprocess.run([python, "-c", CHILD % setup, model, str(repeat)], capture_output=True, text=True)
    if result.returncode != 0:
        raise SystemExit("%s failed:\n%s" % (python, result.stderr[-2000:]))
    return json.loads(result.stdout.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("model", nargs="?", default=DEFAULT_MODEL)
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--peer-python", default="/work/tools-venv/bin/python")
    args = parser.parse_args()
    ours = measure(OURS, OURS_SETUP, args.model, args.repeat)
    peer = measure(args.peer_python, PEER_SETUP, args.model, args.repeat)
    print("| model | ours: time | ours: peak memory | nnef-tools to ONNX: time | nnef-tools: peak memory "
          "| time ratio | memory ratio |")
    print("|---|---|---|---|---|---|---|")
    print("| %s | %.1f ms | %.1f MiB | %.1f ms | %.1f MiB | %.1fx | %.1fx |" % (
        os.path.basename(args.model.rstrip("/")), ours["seconds"] * 1000, ours["peak_kib"] / 1024,
        peer["seconds"] * 1000, peer["peak_kib"] / 1024, peer["seconds"] / ours["seconds"],
        peer["peak_kib"] / max(ours["peak_kib"], 1)))


if __name__ == "__main__":
    sys.exit(main())
