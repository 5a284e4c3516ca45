"""Errors raised while building a graph for the runtime."""


class ShapePropagationError(Exception):
    """A node's output shape could not be derived; carries the graph built so far, and the reason
    where the reader gives one."""

    def __init__(self, graph, node_name, reason=None):
        self.graph = graph
        self.node_name = node_name
        self.reason = reason
        message = "Shape propagation failed at node '%s'" % node_name
        super().__init__("%s: %s" % (message, reason) if reason else message)


class _PlacedMessage:
    """An error whose message, given apart from its arguments, says where in the model it arose."""

    def __init__(self, *args, message=None):
        super().__init__(*args)
        self.message = message

    def __str__(self):
        return super().__str__() if self.message is None else self.message


class PlacedKeyError(_PlacedMessage, KeyError):
    """A key the model names that it does not hold: `args` is the key alone, as a failed look-up's."""


class PlacedValueError(_PlacedMessage, ValueError):
    """A value the model file cannot hold: `args` as the writer raised them, the message naming the node."""


class PlacedDecodeError(_PlacedMessage, UnicodeDecodeError):
    """Bytes of a text field that are not UTF-8: the codec's fields, and a message naming the field."""
