"""Export of a graph holding ~100 MB of constants, against copying those bytes once.

Run: .venv/bin/python bench/export_constants.py
"""
import contextlib
import io

import networkx as nx
import numpy as np

from timing import best_of
from zorvane_kfm.model_writer import ZorvaneExporter

CONSTANTS = 25
SHAPE = [1, 1024, 1024]  # 4 MiB of float32 each


class ExportGraph:
    def __init__(self):
        rng = np.random.default_rng(0)
        self.dz_nx_graph = nx.DiGraph()
        self.tensor_dict = {}
        self.dz_nx_graph.add_node("x", op="external", output_shape=SHAPE)
        previous = "x"
        for i in range(CONSTANTS):
            weight, layer = "w%d" % i, "add%d" % i
            self.tensor_dict[weight] = rng.standard_normal(SHAPE, dtype=np.float32)
            self.dz_nx_graph.add_node(weight, op="constant", output_shape=SHAPE)
            self.dz_nx_graph.add_node(layer, op="add", x=previous, y=weight, output_shape=SHAPE)
            self.dz_nx_graph.add_edges_from([(previous, layer), (weight, layer)])
            previous = layer
        self.orig_inputs, self.orig_outputs = ["x"], [previous]

    def optimize(self):
        pass


def main():
    graph = ExportGraph()
    arrays = list(graph.tensor_dict.values())
    total = sum(array.nbytes for array in arrays)

    def export():
        with contextlib.redirect_stdout(io.StringIO()):
            return ZorvaneExporter(graph, "bench").run()

    data = export()
    copy = best_of(5, lambda: np.concatenate([array.ravel() for array in arrays]))
    write = best_of(5, export)
    print("constants: %d x %.0f MiB = %.0f MiB; file %.0f MiB" % (CONSTANTS, arrays[0].nbytes / 2**20, total / 2**20, len(data) / 2**20))
    print("copy once: %.1f ms" % (copy * 1000))
    print("export:    %.1f ms (%.2fx the copy)" % (write * 1000, write / copy))


if __name__ == "__main__":
    main()
