"""Hand-written NNEF graph files for the reader tests."""
from zorvane_kfm.nnef_reader import NNEFImporter


def graph_text(body, inputs="x", outputs="y"):
    return "version 1.0;\n\ngraph g( %s ) -> ( %s )\n{\n%s\n}\n" % (inputs, outputs, body)


def write_graph(folder, body, inputs="x", outputs="y", name="graph.nnef"):
    path = folder / name
    path.write_text(graph_text(body, inputs, outputs))
    return path


def importer(folder, body, inputs="x", outputs="y", nnef_format="nchw", user_ops=()):
    path = write_graph(folder, body, inputs, outputs)
    return NNEFImporter(input_model=str(path), nnef_format=nnef_format, user_ops=list(user_ops))


def imported(folder, body, inputs="x", outputs="y", nnef_format="nchw"):
    graph, _, _ = importer(folder, body, inputs, outputs, nnef_format).run()
    return graph
