"""Model reader throughput: the residual network of bench/emitters.py, exported without
memory planning, then read back by KFMImporter. Reports the constructor (file read and
buffer verification) and `run` (layer loop and graph building) apart, beside the floor of
any reader that returns this graph: adding the same nodes and edges to a fresh networkx
graph from Python. Best of three.

    .venv/bin/python bench/kfm_reader.py [BLOCKS] [CHANNELS]
"""
import tempfile
import time
from pathlib import Path

import networkx as nx

from emitters import network_size, residual_network
from zorvane_kfm.kfm_reader import KFMImporter
from zorvane_kfm.model_writer import ZorvaneExporter


def best_of(runs, action):
    best = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        result = action()
        best = min(best, time.perf_counter() - start)
    return best, result


def read_times(path, runs=3):
    """Best constructor time and best `run` time, each over fresh importers."""
    construct = run = float("inf")
    for _ in range(runs):
        start = time.perf_counter()
        importer = KFMImporter(str(path))
        built = time.perf_counter()
        graph = importer.run()
        construct, run = min(construct, built - start), min(run, time.perf_counter() - built)
    return construct, run, importer, graph


def networkx_floor(graph):
    copy = nx.DiGraph()
    for name, record in graph.nodes(data=True):
        copy.add_node(name, **record)
    copy.add_edges_from(graph.edges)
    return copy


def main(blocks=500, channels=16):
    data = ZorvaneExporter(residual_network(blocks, channels), "bench", mem_map=False).run()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "model.kfm"
        path.write_bytes(data)
        construct, run, importer, graph = read_times(path)
    floor, _ = best_of(3, lambda: networkx_floor(graph))
    layers = importer.model.LayersLength()
    print(f"| {blocks} | {channels} | {layers} | {len(data) / 1e6:.1f} MB | {construct * 1e3:.1f} ms "
          f"| {run * 1e3:.1f} ms | {floor * 1e3:.1f} ms | {run / layers * 1e6:.0f} us |")


if __name__ == "__main__":
    main(*network_size(__doc__.split("\n\n")[0]))
