"""Memory planner: time and plan quality on residual graphs of 10, 1 000 and 10 000 layers,
and time against the number of live layers up to 10 000.

Run: .venv/bin/python bench/planner.py
"""
import contextlib
import io
import time

import networkx as nx
import numpy as np

from zorvane_kfm.model_writer import ZorvaneExporter


class ExportGraph:
    def __init__(self, graph, inputs, outputs):
        self.dz_nx_graph, self.orig_inputs, self.orig_outputs, self.tensor_dict = graph, inputs, outputs, {}

    def optimize(self):
        pass


def residual_graph(layers, seed=0):
    """A chain of relu/add layers with a skip connection every fourth layer and
    varied activation sizes, plus a constant and a reshape now and then."""
    rng = np.random.default_rng(seed)
    graph = nx.DiGraph()
    graph.add_node("n0", op="external", output_shape=[1, 56, 56, 16])
    for i in range(1, layers):
        shape = [1, int(rng.choice([7, 14, 28, 56])), int(rng.choice([7, 14, 28, 56])), int(rng.choice([16, 32, 64, 128]))]
        record = {"op": "relu", "x": "n%d" % (i - 1), "output_shape": shape}
        if i % 4 == 0 and i >= 4:
            record.update(op="add", y="n%d" % (i - 4))
            graph.add_edge("n%d" % (i - 4), "n%d" % i)
        graph.add_node("n%d" % i, **record)
        graph.add_edge("n%d" % (i - 1), "n%d" % i)
    return ExportGraph(graph, ["n0"], ["n%d" % (layers - 1)])


def unet_graph(layers, seed=0):
    """The residual chain, plus sixteen encoder layers kept live until their
    mirrored decoder layer reads them (long-lived buffers of mixed sizes)."""
    export_graph = residual_graph(layers, seed)
    graph = export_graph.dz_nx_graph
    for level in range(1, 17):
        source, target = level * layers // 40, layers - 1 - level * layers // 40
        if source + 1 < target:
            graph.nodes["n%d" % target]["skip"] = "n%d" % source
            graph.add_edge("n%d" % source, "n%d" % target)
    return export_graph


def all_live_graph(layers):
    """Layers that are all model outputs, so every buffer stays live to the end."""
    graph = nx.DiGraph()
    graph.add_node("x", op="external", output_shape=[1, 256])
    names = ["r%d" % i for i in range(layers - 1)]
    for name in names:
        graph.add_node(name, op="relu", x="x", output_shape=[1, 256])
        graph.add_edge("x", name)
    return ExportGraph(graph, ["x"], names)


def reshape_chain_graph(layers):
    """A relu at the end of a chain of reshapes: two planned layers."""
    graph = nx.DiGraph()
    graph.add_node("x", op="external", output_shape=[1, 256])
    previous = "x"
    for i in range(layers - 2):
        graph.add_node("s%d" % i, op="reshape", input=previous, output_shape=[1, 256])
        graph.add_edge(previous, "s%d" % i)
        previous = "s%d" % i
    graph.add_node("y", op="relu", x=previous, output_shape=[1, 256])
    graph.add_edge(previous, "y")
    return ExportGraph(graph, ["x"], ["y"])


def measure(family, layers):
    export_graph = family(layers)
    exporter = ZorvaneExporter(export_graph, "bench")
    out = io.StringIO()
    start = time.perf_counter()
    with contextlib.redirect_stdout(out):
        blocks = exporter.memory_map(export_graph.dz_nx_graph, 1024, True, None, [])
    elapsed = time.perf_counter() - start
    summary = dict(line.split(": ") for line in out.getvalue().splitlines() if ": " in line)
    return elapsed, blocks, int(summary["Min Blocks"]), int(summary["Max Blocks"]), out.getvalue().splitlines()[0]


def main():
    print("| graph | layers | time | blocks | lower bound | above bound | no reuse | strategy |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    sizes = {all_live_graph: (100, 1_000, 2_500, 5_000, 10_000), reshape_chain_graph: (1_000, 4_000, 16_000)}
    for family in (residual_graph, unet_graph, all_live_graph, reshape_chain_graph):
        for layers in sizes.get(family, (10, 1_000, 10_000)):
            runs = [measure(family, layers) for _ in range(3)]
            elapsed, blocks, minimum, maximum, strategy = min(runs, key=lambda r: r[0])
            print(
                "| %s | %d | %.1f ms | %d | %d | %.2f %% | %d | %s |"
                % (family.__name__.replace("_graph", ""), layers, elapsed * 1000, blocks, minimum,
                   (blocks / minimum - 1) * 100, maximum, strategy.replace("Used ", ""))
            )


if __name__ == "__main__":
    main()
