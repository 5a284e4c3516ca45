"""ONNX models with their nodes listed in another order, and what their import graphs hold."""
import hashlib

import numpy as np
import onnx


def listed(onnx_model, nodes):
    """A copy of `onnx_model` listing `nodes`."""
    reordered = onnx.ModelProto()
    reordered.CopyFrom(onnx_model)
    del reordered.graph.node[:]
    reordered.graph.node.extend(nodes)
    return reordered


def in_order(nodes):
    """Whether every node comes after the nodes that make its inputs (an empty name is an input or
    output left out, no tensor)."""
    made = {name for node in nodes for name in node.output if name}
    seen = set()
    for node in nodes:
        if any(name in made and name not in seen for name in node.input):
            return False
        seen.update(node.output)
    return True


def valid_order(nodes, pick):
    """`nodes` in an order drawn by `pick` (a random.Random) in which every node still comes after the
    nodes that make its inputs: each place goes to a node drawn among those whose inputs are made."""
    made = {name: i for i, node in enumerate(nodes) for name in node.output if name}
    waiting = [{made[name] for name in node.input if name in made and made[name] != i} for i, node in enumerate(nodes)]
    placed, order = set(), []
    while len(order) < len(nodes):
        ready = [i for i in range(len(nodes)) if i not in placed and waiting[i] <= placed]
        chosen = pick.choice(ready)
        placed.add(chosen)
        order.append(nodes[chosen])
    return order


def shown_value(value):
    if isinstance(value, np.ndarray):
        digest = hashlib.sha256(np.ascontiguousarray(value).tobytes()).hexdigest()
        return "%s %s %s" % (value.dtype, value.shape, digest)
    return repr(value)


def layers_digest(graph):
    """The import graph's nodes and edges, each in the order of its name: what the file holds but its order
    and the memory plan's blocks (the plan follows the order)."""
    nodes = sorted((name, sorted((key, shown_value(value)) for key, value in record.items() if key != "block"))
                   for name, record in graph.nodes(data=True))
    return hashlib.sha256(repr((nodes, sorted(graph.edges))).encode()).hexdigest()
