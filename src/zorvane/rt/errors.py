"""Errors raised while building a graph for the runtime."""


class ShapePropagationError(Exception):
    """A node's output shape could not be derived; carries the graph built so far."""

    def __init__(self, graph, node_name):
        self.graph = graph
        self.node_name = node_name
        super().__init__("Shape propagation failed at node '%s'" % node_name)
