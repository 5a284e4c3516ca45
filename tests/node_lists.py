"""ONNX models with their nodes listed in another order."""
import onnx


def listed(onnx_model, nodes):
    """A copy of `onnx_model` listing `nodes`."""
    reordered = onnx.ModelProto()
    reordered.CopyFrom(onnx_model)
    del reordered.graph.node[:]
    reordered.graph.node.extend(nodes)
    return reordered


def in_order(nodes):
    """Whether every node comes after the nodes that make its inputs."""
    made = {name for node in nodes for name in node.output}
    seen = set()
    for node in nodes:
        if any(name in made and name not in seen for name in node.input):
            return False
        seen.update(node.output)
    return True


def valid_order(nodes, pick):
    """`nodes` in an order drawn by `pick` (a random.Random) in which every node still comes after the
    nodes that make its inputs: each place goes to a node drawn among those whose inputs are made."""
    made = {name: i for i, node in enumerate(nodes) for name in node.output}
    waiting = [{made[name] for name in node.input if name in made and made[name] != i} for i, node in enumerate(nodes)]
    placed, order = set(), []
    while len(order) < len(nodes):
        ready = [i for i in range(len(nodes)) if i not in placed and waiting[i] <= placed]
        chosen = pick.choice(ready)
        placed.add(chosen)
        order.append(nodes[chosen])
    return order
