"""Layer emitter throughput: a synthetic residual network of BLOCKS blocks, written without
memory planning, so the time is the emitters', the tensor writer's and the model assembly's.

    .venv/bin/python bench/emitters.py [BLOCKS] [CHANNELS]
"""
import argparse
import time

import networkx as nx
import numpy as np

from zorvane_kfm.model_writer import ZorvaneExporter


class ExportGraph:
    def __init__(self, graph, inputs, outputs, tensors):
        self.dz_nx_graph, self.orig_inputs, self.orig_outputs, self.tensor_dict = graph, inputs, outputs, tensors

    def optimize(self):
        pass


def residual_network(blocks, channels):
    graph = nx.DiGraph()
    tensors = {}
    shape = [1, 32, 32, channels]
    graph.add_node("image", op="external", output_shape=shape)
    previous = "image"
    rng = np.random.default_rng(0)

    def constant(name, array):
        graph.add_node(name, op="constant", output_shape=list(array.shape))
        tensors[name] = array

    def layer(name, record, operands):
        graph.add_node(name, output_shape=shape, **record)
        graph.add_edges_from((operand, name) for operand in operands)

    for block in range(blocks):
        b = f"b{block}_"
        constant(b + "filter", rng.standard_normal((3, 3, channels, channels)).astype(np.float32))
        constant(b + "bias", np.zeros(channels, np.float32))
        layer(b + "conv", {"op": "conv", "input": previous, "filter": b + "filter", "bias": b + "bias",
                           "stride": [1, 1], "dilation": [1, 1], "groups": 1, "head": [0, 1, 1, 0],
                           "tail": [0, 1, 1, 0]}, [previous, b + "filter", b + "bias"])
        layer(b + "relu", {"op": "relu", "x": b + "conv"}, [b + "conv"])
        layer(b + "add", {"op": "add", "x": b + "relu", "y": previous}, [b + "relu", previous])
        layer(b + "pool", {"op": "avg_pool", "input": b + "add", "size": [3, 3], "stride": [1, 1]}, [b + "add"])
        previous = b + "pool"
    graph.add_node("mean", op="mean_reduce", input=previous, axes=[1, 2], output_shape=[1, channels])
    graph.add_edge(previous, "mean")
    return ExportGraph(graph, ["image"], ["mean"], tensors)


def main(blocks=500, channels=16):
    export_graph = residual_network(blocks, channels)
    layers = export_graph.dz_nx_graph.number_of_nodes()
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        data = ZorvaneExporter(export_graph, "bench", mem_map=False).run()
        best = min(best, time.perf_counter() - start)
    weights = sum(array.nbytes for array in export_graph.tensor_dict.values())
    print(f"{layers} layers, {weights / 1e6:.1f} MB of weights, file {len(data) / 1e6:.1f} MB")
    print(f"best of 3: {best * 1e3:.1f} ms, {best / layers * 1e6:.1f} us per layer")


def network_size(description):
    """BLOCKS and CHANNELS from the command line, for the scripts that time the residual network."""
    parser = argparse.ArgumentParser(description=description)
    parser.add_argument("blocks", type=int, nargs="?", default=500, help="residual blocks (default 500)")
    parser.add_argument("channels", type=int, nargs="?", default=16, help="channels of each block (default 16)")
    arguments = parser.parse_args()
    return arguments.blocks, arguments.channels


if __name__ == "__main__":
    main(*network_size(__doc__.split("\n\n")[0]))
