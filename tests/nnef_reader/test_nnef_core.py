"""Loading, plug-ins, dispatch, the fallback and its log."""
import logging
import os
import stat

import pytest
from zorvane.rt.errors import ShapePropagationError
from zorvane_kfm.nnef_reader import NNEFImporter

from nnef_graphs import importer, imported, write_graph

RELU = "x = external(shape = [1, 3, 4, 4]);\ny = relu(x);"


def test_missing_path_is_file_not_found(tmp_path):
    with pytest.raises(FileNotFoundError, match="Could not find input model."):
        NNEFImporter(input_model=str(tmp_path / "absent.nnef"), nnef_format="nchw")


@pytest.mark.parametrize("text", [
    "not nnef at all",
    "version 1.0;\ngraph g( x ) -> ( y )\n{\nx = external(shape = [1, 3]);\ny = relu(z);\n}\n",
    "version 1.0;\ngraph g( x ) -> ( y )\n{\nx = external(shape = [1, 3]);\ny = add(x, [1.0, 2.0, 3.0]);\n}\n",
])
def test_parser_refusal_is_value_error(tmp_path, text):
    path = tmp_path / "bad.nnef"
    path.write_text(text)
    with pytest.raises(ValueError, match="^failed to open %s: " % path) as caught:
        NNEFImporter(input_model=str(path), nnef_format="nchw")
    assert caught.value.__context__ is not None


# The parser's shape inference fails on its own arithmetic (an index past a short
# shape, a modulo or division by a zero extent): the refusal names the operation and its line.
@pytest.mark.parametrize("body, message, error", [
    ("x = external(shape = [1]);\nf = variable(shape = [4], label = 'f');\ny = conv(x, f);",
     "line 7: conv y: no output shape follows from its inputs' shapes (x [1], f [4]) and attributes", IndexError),
    ("x = external(shape = [1, 0, 8, 8]);\nf = variable(shape = [4, 1, 3, 3], label = 'f');\n"
     "y = conv(x, f, groups = 0);",
     "line 7: conv y: no output shape follows from its inputs' shapes (x [1, 0, 8, 8], f [4, 1, 3, 3]) and attributes",
     ZeroDivisionError),
    ("x = external(shape = [1, 3, 8, 8]);\nr = relu(x);\ny = nearest_downsample(r, factor = [0, 2]);",
     "line 7: nearest_downsample y: no output shape follows from its inputs' shapes (r [1, 3, 8, 8]) and attributes",
     ZeroDivisionError),
], ids=["index past the shape", "modulo by zero channels", "zero factor"])
def test_shape_inference_failure_names_the_operation_and_its_line(tmp_path, body, message, error):
    path = write_graph(tmp_path, body)
    with pytest.raises(ValueError) as caught:
        NNEFImporter(input_model=str(path), nnef_format="nhwc")
    assert str(caught.value) == "failed to open %s: %s" % (path, message)
    assert isinstance(caught.value.__context__.__context__, error)


def test_graph_file_prints_without_weights_line_and_directory_does_not(tmp_path, capsys):
    write_graph(tmp_path, RELU)
    NNEFImporter(input_model=str(tmp_path / "graph.nnef"), nnef_format="nchw")
    assert "Importing without weights" in capsys.readouterr().out
    loaded = NNEFImporter(input_model=str(tmp_path), nnef_format="nchw")
    assert "Importing without weights" not in capsys.readouterr().out
    assert loaded.with_weights is True


# Without nnef_format the importer reads the graph as the command does by default: channels first.
@pytest.mark.parametrize("options,input_shape", [
    ({}, [1, 4, 4, 3]),
    ({"nnef_format": "nchw"}, [1, 4, 4, 3]),
    ({"nnef_format": "nhwc"}, [1, 3, 4, 4]),
], ids=["not given", "nchw", "nhwc"])
def test_nnef_format_is_nchw_unless_given(tmp_path, capsys, options, input_shape):
    write_graph(tmp_path, RELU)
    imp = NNEFImporter(input_model=str(tmp_path / "graph.nnef"), **options)
    graph, _, _ = imp.run()
    assert imp.nnef_format == options.get("nnef_format", "nchw")
    assert graph.nodes["x"]["output_shape"] == input_shape


def test_variable_label_outside_folder_is_refused(tmp_path):
    model = tmp_path / "model"
    model.mkdir()
    (tmp_path / "secret.dat").write_bytes(b"")
    write_graph(model, "x = external(shape = [1, 2]);\nw = variable(shape = [1, 2], label = '../secret');\n"
                       "y = add(x, w);")
    with pytest.raises(ValueError, match="points outside the model folder"):
        NNEFImporter(input_model=str(model), nnef_format="nchw")


def test_run_returns_graph_and_the_parsers_names(tmp_path, capsys):
    imp = importer(tmp_path, RELU)
    graph, inputs, outputs = imp.run()
    assert inputs is imp.graph.inputs and outputs is imp.graph.outputs
    assert list(inputs) == ["x"] and list(outputs) == ["y"]
    assert graph.nodes["y"] == {"op": "relu", "x": "x", "output_shape": [1, 4, 4, 3]}
    assert capsys.readouterr().out.strip().endswith("Model imported successfully")


class Recorder:
    """A plug-in that records the operations its handler sees."""

    def __init__(self, tag, seen):
        self.tag, self.seen = tag, seen

    def NNEFImporter(self, importer):
        recorder = self

        class Plugin:
            def __init__(self):
                self.importer = importer

            def import_relu(self, operation):
                recorder.seen.append((recorder.tag, operation.name))
                self.importer.nxgraph.add_node(operation.outputs["y"], op="relu6", x=operation.inputs["x"],
                                               output_shape=[1, 3, 4, 4])

        return Plugin()


def test_first_plugin_handler_wins_over_built_in(tmp_path):
    seen = []
    imp = importer(tmp_path, RELU, user_ops=[object(), Recorder("first", seen), Recorder("second", seen)])
    graph, _, _ = imp.run()
    assert seen == [("first", "relu")]
    assert graph.nodes["y"]["op"] == "relu6"
    assert len(imp.user_ops) == 2


def test_process_graph_rewrites_the_path(tmp_path):
    write_graph(tmp_path, RELU, name="real.nnef")

    class Redirect:
        def NNEFImporter(self, importer):
            class Plugin:
                def process_graph(self, path):
                    return str(tmp_path / "real.nnef")
            return Plugin()

    imp = NNEFImporter(input_model="elsewhere.nnef", nnef_format="nchw", user_ops=[Redirect()])
    assert [op.name for op in imp.graph.operations] == ["external", "relu"]


# copy computes its input exactly, so passing it through loses nothing.
@pytest.mark.parametrize("operation, output, exact", [
    ("y = copy(x);", "y", True),
    ("y = sin(x);", "y", False),
    ("z = min(x, x);", "z", False),
])
def test_operation_without_handler_passes_through(tmp_path, capsys, operation, output, exact):
    imp = importer(tmp_path, "x = external(shape = [1, 3, 4, 4]);\n" + operation, outputs=output)
    graph, _, _ = imp.run()
    assert graph.nodes[output] == {"op": "reshape", "input": "x", "shape": [1, 4, 4, 3], "output_shape": [1, 4, 4, 3]}
    out = capsys.readouterr().out
    assert ("Model imported successfully" in out) == exact
    assert ("unsupported operations passed through" in out and imp.log_path in out) != exact
    assert imp.passed_through == ([] if exact else [operation.split(" = ")[1].split("(")[0]])


def test_fallback_logs_to_a_private_file_it_names(tmp_path):
    imp = importer(tmp_path, "x = external(shape = [1, 3, 4, 4]);\ny = copy(x);")
    assert imp.log_path.startswith(os.path.realpath(os.path.dirname(imp.log_path)))
    imp.run()
    for handler in logging.getLogger().handlers:
        handler.flush()
    assert stat.S_IMODE(os.stat(imp.log_path).st_mode) == 0o600
    text = open(imp.log_path, encoding="utf-8").read()
    assert "Unsupported operation: copy" in text
    assert "Generating log for unsupported node: y. Log is located at %s" % imp.log_path in text
    assert "Operation type: copy" in text
    assert [op.name for op in imp.graph.operations][-1] == "copy"
    assert dict(imp.graph.operations[-1].inputs) == {"x": "x"}


def test_get_node_from_graph_gives_live_record_or_literal(tmp_path):
    imp = importer(tmp_path, "x = external(shape = [1, 3]);\ny = add(x, 0.5);")
    imp.run()
    add = imp.graph.operations[1]
    assert imp.get_node_from_graph(add, "x") is imp.nxgraph.nodes["x"]
    assert imp.get_node_from_graph(add, "y") == 0.5
    with pytest.raises(KeyError):
        imp.get_node_from_graph(add, "z")


class ChannelsLastRelu:
    """A plug-in whose relu writes its shape channels-last, where NNEF's order is expected."""

    def NNEFImporter(self, importer):
        class Plugin:
            def import_relu(self, operation):
                shape = list(importer.nxgraph.nodes[operation.inputs["x"]]["output_shape"])
                importer.nxgraph.add_node(operation.outputs["y"], op="relu", x=operation.inputs["x"],
                                          output_shape=shape[:1] + shape[2:] + shape[1:2])
                importer.nxgraph.add_edge(operation.inputs["x"], operation.outputs["y"])

        return Plugin()


def test_handler_error_reaches_the_caller_with_the_failing_node(tmp_path):
    # the parser saw operands that broadcast; the add's own rule refuses what the plug-in wrote
    imp = importer(tmp_path, "x = external(shape = [1, 16, 8, 8]);\nb = external(shape = [1, 16, 1, 1]);\n"
                             "r = relu(x);\ny = add(r, b);", inputs="x, b", user_ops=[ChannelsLastRelu()])
    with pytest.raises(ShapePropagationError) as caught:
        imp.run()
    assert caught.value.graph is imp.nxgraph and caught.value.node_name == "y"
    assert dict(imp.nxgraph.nodes["y"]) == {} and list(imp.nxgraph.in_edges("y")) == [("r", "y"), ("b", "y")]
    assert isinstance(caught.value.__context__, AssertionError)
    assert str(caught.value.__context__) == ("Binary operands could not be broadcast together with shapes "
                                             "[1, 8, 8, 16], [1, 16, 1, 1]")
    assert imp.input_labels is None
