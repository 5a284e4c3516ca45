"""KFMImporter's constructor (file read and checks) in two builds of the kfm_reader module, side
by side: each build is loaded in processes of its own, the two alternated ROUNDS times, best of
five reads per process, over the residual networks of bench/emitters.py. Prints the best and
the median of the rounds per build, in ms. Keep a copy of the base build's module first:

    cp .venv/lib/python3.11/site-packages/zorvane_kfm/kfm_reader*.so /tmp/kfm_reader_base.so
    .venv/bin/python bench/kfm_reader_builds.py /tmp/kfm_reader_base.so .venv/lib/python3.11/site-packages/zorvane_kfm/kfm_reader*.so
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

from emitters import residual_network
from zorvane import kfmx
from zorvane_kfm.model_writer import ZorvaneExporter

ROUNDS = 6
NETWORKS = [(5000, 16), (500, 128)]
READ = r"""
import importlib.util, sys, time
spec = importlib.util.spec_from_file_location("zorvane_kfm.kfm_reader", sys.argv[1])
module = importlib.util.module_from_spec(spec)
sys.modules[spec.name] = module
spec.loader.exec_module(module)
best = float("inf")
for _ in range(5):
    start = time.perf_counter()
    module.KFMImporter(sys.argv[2])
    best = min(best, time.perf_counter() - start)
print(best * 1e3)
"""


def construct_ms(module, model):
    run = subprocess.run([sys.executable, "-c", READ, module, model], capture_output=True, text=True, check=True)
    return float(run.stdout)


def main(base, changed):
    print("| file | layers | base | changed |\n| --- | ---: | ---: | ---: |")
    with tempfile.TemporaryDirectory() as folder:
        for blocks, channels in NETWORKS:
            data = ZorvaneExporter(residual_network(blocks, channels), "bench", mem_map=False).run()
            model = str(Path(folder) / "model.kfm")
            Path(model).write_bytes(data)
            times = {base: [], changed: []}
            for _ in range(ROUNDS):
                for module in times:
                    times[module].append(construct_ms(module, model))
            cells = [f"{min(t):.1f} / {statistics.median(t):.1f}" for t in times.values()]
            layers = kfmx.Model.GetRootAs(data, 0).LayersLength()
            print(f"| {blocks} blocks, {channels} channels ({len(data) / 1e6:.0f} MB) | {layers} | "
                  + " | ".join(cells) + " |")


if __name__ == "__main__":
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("base", help="the base build's kfm_reader module (.so)")
    parser.add_argument("changed", help="the changed build's kfm_reader module (.so)")
    arguments = parser.parse_args()
    main(arguments.base, arguments.changed)
