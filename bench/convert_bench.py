"""Conversion time and peak memory per corpus model, ours beside peer converters.

    bench/setup_peers                      # once: a venv with the peer converters
    .venv/bin/python bench/convert_bench.py [--repeat 3] [MODEL.tflite|MODEL.onnx ...]

Each conversion runs in a fresh process: time is the best of --repeat runs of the
conversion alone (imports excluded), memory the growth of the peak resident set
over the resident set after imports. Ratios are peer / ours, so above 1 means
we are faster or smaller. Our memory-plan figures come from the planner's lines.
"""
import argparse
import glob
import json
import os
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OURS = os.path.join(ROOT, ".venv", "bin", "python")
PEERS = os.path.join(HERE, ".venv-peers", "bin", "python")
DEFAULT_MODELS = sorted(glob.glob(os.path.join(ROOT, "tests", "models", "tflite", "*.tflite")) +
                        glob.glob(os.path.join(ROOT, "tests", "models", "onnx", "e2e", "*.onnx")))

# One child per conversion: it imports, converts `repeat` times and prints a JSON line.
CHILD = r"""
import json, resource, sys, time, tempfile, os, io, contextlib
def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
tool, model, repeat = sys.argv[1], sys.argv[2], int(sys.argv[3])
out = tempfile.mkdtemp()
%s
base = rss_kib()
times, log = [], io.StringIO()
for _ in range(repeat):
    start = time.perf_counter()
    with contextlib.redirect_stdout(log):
        convert()
    times.append(time.perf_counter() - start)
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if not any(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out)):
    raise SystemExit("wrote no model")
print(json.dumps({"seconds": min(times), "peak_kib": max(peak - base, 0), "log": log.getvalue()}))
"""

SETUP = {
    "zorvane_kfm": r"""
sys.path.insert(0, %r)
from convert import ExportGraph, import_model
from zorvane_kfm.model_writer import ZorvaneExporter
def convert():
    graph, inputs, outputs = import_model(model)
    data = ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="bench", opt_map=True).run()
    open(os.path.join(out, "m.kfm"), "wb").write(data)
""" % os.path.join(ROOT, "tools"),
    "openvino": r"""
import openvino as ov
def convert():
    ov.save_model(ov.convert_model(model), os.path.join(out, "m.xml"))
""",
    "tflite2onnx": r"""
import tflite2onnx
def convert():
    if not model.endswith(".tflite"):
        raise SystemExit("reads TFLite only")
    tflite2onnx.convert(model, os.path.join(out, "m.onnx"))
""",
    "mnn": r"""
import _tools
def convert():
    # the converter prints from C++: keep it off the line this child reports on
    saved = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    try:
        source = "ONNX" if model.endswith(".onnx") else "TFLITE"
        _tools.mnnconvert(["mnnconvert", "-f", source, "--modelFile", model, "--MNNModel", os.path.join(out, "m.mnn")])
    finally:
        os.dup2(saved, 1)
""",
}


def run_child(tool, model, repeat):
    python = OURS if tool == "zorvane_kfm" else PEERS
    code = CHILD % SETUP[tool]
    done = subprocess.run([python, "-c", code, tool, model, str(repeat)], capture_output=True, text=True)
    if done.returncode != 0:
        return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1][:80]}
    return json.loads(done.stdout.strip().splitlines()[-1])


def plan_figures(log):
    figures = {}
    for key in ("Max Blocks", "Min Blocks", "Current Blocks", "Percent Above Min"):
        found = re.findall(r"^%s: ([0-9.]+)$" % key, log, re.M)
        figures[key] = found[-1] if found else "-"
    return figures


def ratio(peer, ours, key):
    if "error" in peer or "error" in ours or not ours[key]:
        return "-"
    return "%.1fx" % (peer[key] / ours[key])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("models", nargs="*", default=DEFAULT_MODELS)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    peers = [tool for tool in SETUP if tool != "zorvane_kfm"] if os.path.exists(PEERS) else []
    speed_rows, plan_rows = [], []
    for model in args.models:
        name = os.path.splitext(os.path.basename(model))[0]
        ours = run_child("zorvane_kfm", model, args.repeat)
        results = {tool: run_child(tool, model, args.repeat) for tool in peers}
        if "error" in ours:
            speed_rows.append("| %s | failed: %s |" % (name, ours["error"]))
            continue
        cells = ["%.1f ms" % (ours["seconds"] * 1000), "%.1f MiB" % (ours["peak_kib"] / 1024)]
        for tool in peers:
            peer = results[tool]
            cells.append(peer["error"] if "error" in peer else
                         "%s / %s" % (ratio(peer, ours, "seconds"), ratio(peer, ours, "peak_kib")))
        speed_rows.append("| %s | %s |" % (name, " | ".join(cells)))
        plan = plan_figures(ours["log"])
        plan_rows.append("| %s | %s |" % (name, " | ".join(plan.values())))
        print(speed_rows[-1], file=sys.stderr)
    print("| model | ours: time | ours: peak memory | %s |" % " | ".join("%s: time / memory (x ours)" % p for p in peers))
    print("|---" * (3 + len(peers)) + "|")
    print("\n".join(speed_rows))
    print()
    print("| model | Max Blocks | Min Blocks | Current Blocks | Percent Above Min |")
    print("|---|---|---|---|---|")
    print("\n".join(plan_rows))


if __name__ == "__main__":
    main()
