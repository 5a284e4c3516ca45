"""Notes that tell which operator, op or node stopped a conversion.

The library raises its own exceptions (a bare node name as a KeyError); these
functions add one note to such an error, naming what was missing and what needed
it, from the graph the caller holds.
"""


def add_note(error, note):
    if note:
        error.add_note(note)


def missing_layer_note(error, exporter, graph):
    """A node name without a layer: the writer skipped its op, or pruned a model input nothing reads."""
    if not error.args or not isinstance(error.args[0], str):
        return None
    name = error.args[0]
    if name not in graph:
        if name in exporter.graph.orig_inputs:
            return "model input %s has no layer: no converted layer reads its values" % name
        return None
    op = graph.nodes[name].get("op")
    if callable(getattr(exporter, "export_%s" % op, None)):
        return None
    needed_by = ", ".join("%s (%s)" % (user, graph.nodes[user].get("op")) for user in graph.successors(name))
    return 'node %s has no layer: op "%s" is not supported by the writer; needed by %s' % (
        name, op, needed_by or "a model output")
