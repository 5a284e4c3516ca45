"""Conversion time and peak memory per model, ours beside peer converters, over interleaved repeats.

    bench/setup_peers                      # once: a venv with the peer converters
    .venv/bin/python bench/convert_bench.py [--repeat 11] [--chain 40000] [--before DIR] [--no-peers] [MODEL ...]

Every conversion runs in a fresh process (imports excluded from its times). Each round runs
every tool once, starting one tool later than the round before, so that a busy moment of a
shared machine falls on all tools alike; times are reported as best, median and spread (the
middle half of the runs, 25th to 75th percentile). Ours is timed in three phases: the
conversion (reader and exporter, giving the model's bytes), the write of the bytes to the file
and the fsync that makes it durable. A peer's time is its conversion with its own save, which
syncs nothing, so the ratio puts it over our conversion plus write. Memory is the growth of the
peak resident set over the resident set after imports (median). Ratios are peer / ours, so
above 1 means we are faster or smaller.

--chain N adds an ONNX model of N nodes (Add and Relu by turns); --before DIR adds the build
whose packages (zorvane_kfm, zorvane) lie in DIR, run through this checkout's tools/convert.py,
as a tool of its own ("before").
"""
import argparse
import glob
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
OURS = os.path.join(ROOT, ".venv", "bin", "python")
PEERS = os.path.join(HERE, ".venv-peers", "bin", "python")
DEFAULT_MODELS = sorted(glob.glob(os.path.join(ROOT, "tests", "models", "tflite", "*.tflite")) +
                        glob.glob(os.path.join(ROOT, "tests", "models", "onnx", "e2e", "*.onnx")))

# One child per conversion: it imports, runs its phases once and prints a JSON line.
CHILD = r"""
import atexit, json, resource, shutil, sys, time, tempfile, os, io, contextlib
def rss_kib():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024
model = sys.argv[1]
out = tempfile.mkdtemp()
atexit.register(shutil.rmtree, out, True)  # each run writes a whole model
%s
base = rss_kib()
seconds, log, result = {}, io.StringIO(), None
for phase in PHASES:
    start = time.perf_counter()
    with contextlib.redirect_stdout(log):
        result = phase(result)
    seconds[phase.__name__] = time.perf_counter() - start
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
if not any(os.path.getsize(os.path.join(out, f)) for f in os.listdir(out)):
    raise SystemExit("wrote no model")
print(json.dumps({"seconds": seconds, "peak_kib": max(peak - base, 0), "log": log.getvalue()}))
"""

OURS_SETUP = r"""
sys.path.insert(0, %r)
from convert import READERS, ExportGraph, import_model, model_format, reader_class
from zorvane_kfm.model_writer import ZorvaneExporter
reader_class(*READERS[model_format(model)])  # the reader's module and its libraries, imported before timing
def convert(_):
    graph, inputs, outputs = import_model(model)
    return ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="bench", opt_map=True).run()
def write(data):
    stream = open(os.path.join(out, "m.kfm"), "wb")
    stream.write(data)
    stream.flush()
    return stream
def fsync(stream):
    os.fsync(stream.fileno())
    stream.close()
PHASES = [convert, write, fsync]
""" % os.path.join(ROOT, "tools")

# Each peer: the model formats it reads and its conversion, saved where the child looks.
PEER_SETUP = {
    "openvino": ((".tflite", ".onnx"), r"""
import openvino as ov
def convert(_):
    ov.save_model(ov.convert_model(model), os.path.join(out, "m.xml"))
PHASES = [convert]
"""),
    "tflite2onnx": ((".tflite",), r"""
import tflite2onnx
def convert(_):
    tflite2onnx.convert(model, os.path.join(out, "m.onnx"))
PHASES = [convert]
"""),
    "mnn": ((".tflite", ".onnx"), r"""
import _tools
def convert(_):
    # the converter prints from C++: keep it off the line this child reports on
    saved = os.dup(1)
    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
    try:
        source = "ONNX" if model.endswith(".onnx") else "TFLITE"
        _tools.mnnconvert(["mnnconvert", "-f", source, "--modelFile", model, "--MNNModel", os.path.join(out, "m.mnn")])
    finally:
        os.dup2(saved, 1)
PHASES = [convert]
"""),
}


class Tool:
    def __init__(self, name, python, setup, formats=(".tflite", ".onnx"), path=None):
        self.name, self.python, self.setup, self.formats, self.path = name, python, setup, formats, path

    def reads(self, model):
        return os.path.splitext(model)[1] in self.formats

    def run(self, model):
        env = dict(os.environ)
        if self.path:
            env["PYTHONPATH"] = os.pathsep.join(filter(None, [self.path, env.get("PYTHONPATH")]))
        done = subprocess.run([self.python, "-c", CHILD % self.setup, model], capture_output=True, text=True, env=env)
        if done.returncode != 0:
            return {"error": (done.stderr.strip().splitlines() or ["failed"])[-1][:80]}
        return json.loads(done.stdout.strip().splitlines()[-1])


def tools(before, peers):
    found = [Tool("zorvane_kfm", OURS, OURS_SETUP)]
    if before:
        found.append(Tool("before", OURS, OURS_SETUP, path=os.path.abspath(before)))
    if peers and os.path.exists(PEERS):
        found += [Tool(name, PEERS, setup, formats) for name, (formats, setup) in PEER_SETUP.items()]
    return found


def chain_model(nodes, folder):
    """x -> Add(c) -> Relu -> Add(c) -> ... : `nodes` operators sharing one constant."""
    import numpy
    import onnx
    from onnx import TensorProto, helper, numpy_helper

    names = ["x"] + ["t%d" % i for i in range(nodes)]
    made = [helper.make_node("Add", [a, "c"], [b]) if i % 2 == 0 else helper.make_node("Relu", [a], [b])
            for i, (a, b) in enumerate(zip(names, names[1:]))]
    graph = helper.make_graph(made, "chain", [helper.make_tensor_value_info("x", TensorProto.FLOAT, [1, 16])],
                              [helper.make_tensor_value_info(names[-1], TensorProto.FLOAT, [1, 16])],
                              [numpy_helper.from_array(numpy.full(16, 0.5, numpy.float32), "c")])
    path = os.path.join(folder, "chain_%d.onnx" % nodes)
    onnx.save(helper.make_model(graph, opset_imports=[helper.make_opsetid("", 17)]), path)
    return path


def rounds(entries, repeat):
    """`entries` in the order of each of `repeat` rounds, the first moving by one each round, so that a
    busy moment of the machine falls on all of them alike."""
    for round_ in range(repeat):
        shift = round_ % len(entries)
        yield from entries[shift:] + entries[:shift]


def interleaved(model, tools_run, repeat):
    """Each tool's results over `repeat` rounds."""
    results = {tool.name: [] for tool in tools_run}
    for tool in rounds(tools_run, repeat):
        results[tool.name].append(tool.run(model))
    return results


def spread(values):
    if len(values) < 2:
        return values[0], values[0]
    quartiles = statistics.quantiles(values, n=4)
    return quartiles[0], quartiles[2]


def summary(runs):
    """Best, median and spread of each phase and of the whole; median peak; or the first error."""
    failed = [run for run in runs if "error" in run]
    if failed:
        return {"error": failed[0]["error"]}
    phases = {name: [run["seconds"][name] for run in runs] for name in runs[0]["seconds"]}
    first = next(iter(phases))
    # what a peer's save also does: the bytes reach the file (not the disk)
    compared = [sum(run["seconds"][name] for name in run["seconds"] if name != "fsync") for run in runs]
    return {"best": min(phases[first]), "median": statistics.median(phases[first]), "spread": spread(phases[first]),
            "phases": {name: statistics.median(values) for name, values in phases.items()},
            "compared": statistics.median(compared),
            "peak_kib": statistics.median(run["peak_kib"] for run in runs), "log": runs[0]["log"]}


def ms(seconds):
    return "%.1f ms" % (seconds * 1000)


def row(model_name, size, tool, figures, ours):
    if "error" in figures:
        return "| %s | %.1f MB | %s | %s |" % (model_name, size / 1e6, tool, figures["error"])
    phases = figures["phases"]
    low, high = figures["spread"]
    cells = [ms(figures["best"]), ms(figures["median"]), "%s-%s" % (ms(low), ms(high)),
             ms(phases["write"]) if "write" in phases else "-", ms(phases["fsync"]) if "fsync" in phases else "-",
             "%.1f MiB" % (figures["peak_kib"] / 1024)]
    if tool == "zorvane_kfm" or "error" in ours:
        cells.append("-")
    else:
        cells.append("%.2fx / %.2fx" % (figures["compared"] / ours["compared"],
                                        figures["peak_kib"] / max(ours["peak_kib"], 1)))
    return "| %s | %.1f MB | %s | %s |" % (model_name, size / 1e6, tool, " | ".join(cells))


def model_size(model):
    return os.path.getsize(model) + sum(os.path.getsize(p) for p in glob.glob(model + ".data"))


def plan_figures(log):
    figures = {}
    for key in ("Max Blocks", "Min Blocks", "Current Blocks", "Percent Above Min"):
        found = re.findall(r"^%s: ([0-9.]+)$" % key, log, re.M)
        figures[key] = found[-1] if found else "-"
    return figures


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("models", nargs="*")
    parser.add_argument("--repeat", type=int, default=5)
    parser.add_argument("--chain", type=int, action="append", default=[], help="add an ONNX chain of N nodes")
    parser.add_argument("--before", help="a folder holding an earlier build's zorvane_kfm and zorvane packages")
    parser.add_argument("--no-peers", dest="peers", action="store_false", help="ours (and --before) only")
    args = parser.parse_args()
    folder = tempfile.TemporaryDirectory()
    models = (args.models or ([] if args.chain else DEFAULT_MODELS)) + [chain_model(n, folder.name) for n in args.chain]
    available = tools(args.before, args.peers)
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg(), file=sys.stderr)
    speed_rows, plan_rows = [], []
    for model in models:
        name = os.path.splitext(os.path.basename(model))[0]
        runs = interleaved(model, [tool for tool in available if tool.reads(model)], args.repeat)
        figures = {tool: summary(results) for tool, results in runs.items()}
        ours = figures["zorvane_kfm"]
        for tool in available:
            cell = figures.get(tool.name, {"error": "reads TFLite only"})
            speed_rows.append(row(name, model_size(model), tool.name, cell, ours))
            print(speed_rows[-1], file=sys.stderr)
        if "error" not in ours:
            plan_rows.append("| %s | %s |" % (name, " | ".join(plan_figures(ours["log"]).values())))
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg(), file=sys.stderr)
    print("| model | file | tool | best | median | spread | write | fsync | peak memory | peer / ours: time, memory |")
    print("|---" * 10 + "|")
    print("\n".join(speed_rows))
    print()
    print("| model | Max Blocks | Min Blocks | Current Blocks | Percent Above Min |")
    print("|---|---|---|---|---|")
    print("\n".join(plan_rows))


if __name__ == "__main__":
    main()
