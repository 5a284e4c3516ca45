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
