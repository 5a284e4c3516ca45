"""Time Python's cyclic garbage collector takes during a conversion of long ONNX chains.

    .venv/bin/python bench/collector.py [--repeat 11] [--nodes 10000 40000] [--before DIR]

Each conversion (reader and exporter, as in bench/convert_bench.py) runs in a fresh process;
gc.callbacks time every collection from the conversion's start to its end, the exporter's
bytes in hand (collections that run between the reader and the exporter count). Wall and CPU
time of the conversion too; medians over --repeat rounds. --before DIR interleaves the build
whose packages lie in DIR, round by round.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile

from convert_bench import OURS, ROOT, chain_model

CHILD = r"""
import contextlib, gc, io, json, sys, time
sys.path.insert(0, %r)
from convert import ExportGraph, import_model
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.onnx_reader import ONNXImporter
spent, collections, started = [0.0], [0], [0.0]
def timed(phase, info):
    if phase == "start":
        started[0] = time.perf_counter()
    else:
        spent[0] += time.perf_counter() - started[0]
        collections[0] += 1
gc.callbacks.append(timed)
wall, cpu = time.perf_counter(), time.process_time()
with contextlib.redirect_stdout(io.StringIO()):
    graph, inputs, outputs = import_model(sys.argv[1])
    ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="bench").run()
wall, cpu = time.perf_counter() - wall, time.process_time() - cpu
gc.callbacks.remove(timed)
print(json.dumps({"wall": wall, "cpu": cpu, "collector": spent[0], "collections": collections[0]}))
""" % os.path.join(ROOT, "tools")


def run(model, path):
    env = dict(os.environ, PYTHONPATH=path) if path else None
    done = subprocess.run([OURS, "-c", CHILD, model], capture_output=True, text=True, check=True, env=env)
    return json.loads(done.stdout.splitlines()[-1])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=11)
    parser.add_argument("--nodes", type=int, nargs="+", default=[10000, 40000])
    parser.add_argument("--before", help="a folder holding an earlier build's zorvane_kfm and zorvane packages")
    args = parser.parse_args()
    builds = {"now": None, **({"before": os.path.abspath(args.before)} if args.before else {})}
    folder = tempfile.TemporaryDirectory()
    print("load average at start: %.1f %.1f %.1f" % os.getloadavg(), file=sys.stderr)
    print("| nodes | build | wall | CPU | in collections | collections |")
    print("| ---: | --- | ---: | ---: | ---: | ---: |")
    for nodes in args.nodes:
        model = chain_model(nodes, folder.name)
        runs = {name: [] for name in builds}
        for round_ in range(args.repeat):
            order = list(builds) if round_ % 2 == 0 else list(reversed(builds))
            for name in order:
                runs[name].append(run(model, builds[name]))
        for name, results in runs.items():
            median = {key: statistics.median(r[key] for r in results) for key in results[0]}
            print("| %d | %s | %.0f ms | %.0f ms | %.0f ms | %d |" % (
                nodes, name, median["wall"] * 1000, median["cpu"] * 1000, median["collector"] * 1000,
                median["collections"]))
    print("load average at end: %.1f %.1f %.1f" % os.getloadavg(), file=sys.stderr)


if __name__ == "__main__":
    main()
