"""The package's own words: a committed model the README's Python path (a reader, then ZorvaneExporter)
cannot convert is refused in one line naming the node and why, the line the command prints after
"Cannot convert: ". The error keeps its class and arguments (a KeyError's key, the tensor writer's
text and type) for callers that read them."""
import contextlib
import io
from pathlib import Path

import networkx as nx
import numpy as np
import pytest

import convert
from convert import ExportGraph
from zorvane_kfm.model_writer import ZorvaneExporter
from zorvane_kfm.nnef_reader import NNEFImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = Path(__file__).resolve().parents[1] / "models"


def api_refusal(reader):
    """The error the README's path ends in, and the line a caller reads of it (each note in parentheses)."""
    with pytest.raises(Exception) as refused, contextlib.redirect_stdout(io.StringIO()):
        graph, inputs, outputs = reader()
        ZorvaneExporter(ExportGraph(graph, inputs, outputs), name="m").run()
    notes = getattr(refused.value, "__notes__", [])
    return refused.value, str(refused.value) + "".join(" (%s)" % note for note in notes)


def command_line(model, tmp_path, capsys):
    assert convert.run_command([str(model), str(tmp_path / "out.kfm")]) == 1
    (line,) = [line for line in capsys.readouterr().err.splitlines() if line.startswith("Cannot convert: ")]
    return line[len("Cannot convert: "):]


@pytest.mark.parametrize("model, error, args, line", [
    ("tflite/arithmetic_float32.tflite", KeyError, ("Identity_2",),
     "Cast node Identity_2 converts int32 to float32 at run time, which no layer of a KFM file does"),
    ("tflite/dense_16x8_int16x8.tflite", ValueError, ("Tensor data is unsupported:", np.ndarray),
     "Node dense_16x8_1/dense_1/BiasAdd holds int64 data, which a KFM file cannot store"),
    ("tflite/arithmetic_int8.tflite", KeyError, ("Identity_61",),
     'node Identity_61 has no layer: op "floor" is not supported by the writer; needed by Identity_6 (quant)'),
    ("tflite/prelu_l2_norm_float32.tflite", KeyError, ("Identity",),
     'node Identity has no layer: op "l2_normalization" is not supported by the writer; needed by a model output'),
    ("tflite/const_subexpressions_float32.tflite", KeyError, (3,),
     "tensor Tile was not imported: TILE node Tile has no handler; node Sin (SIN) needs it"),
], ids=["run-time cast", "int64 bias", "floor before a quantize", "l2 normalization output", "tensor not imported"])
def test_a_committed_model_the_api_cannot_convert_is_refused_in_the_commands_line(model, error, args, line, tmp_path,
                                                                                    capsys):
    refused, said = api_refusal(lambda: TFLiteImporter(str(MODELS / model)).run())
    assert isinstance(refused, error) and refused.args == args
    assert said == line
    assert command_line(MODELS / model, tmp_path, capsys) == line


def export_graph(nodes, inputs, outputs, edges=()):
    graph = nx.DiGraph()
    for name, record in nodes.items():
        graph.add_node(name, **record)
    graph.add_edges_from(edges)
    return ExportGraph(graph, inputs, outputs)


# Graphs a reader may leave (a plug-in's, an older reader's): each refusal names the node and why.
@pytest.mark.parametrize("graph, error, line", [
    (export_graph({"x": {"op": "external", "output_shape": [1, 4]},
                   "b": {"op": "constant", "output_shape": [4], "np_tensor": np.zeros(4, np.uint16)},
                   "y": {"op": "add", "x": "x", "y": "b", "output_shape": [1, 4]}}, ["x"], ["y"],
                  [("x", "y"), ("b", "y")]),
     ValueError, "Node b holds uint16 data, which a KFM file cannot store"),
    (export_graph({"x": {"op": "external", "output_shape": [1, 4]},
                   "b": {"op": "constant", "output_shape": [4], "np_tensor": np.zeros(4, bool)},
                   "y": {"op": "add", "x": "x", "y": "b", "output_shape": [1, 4]}}, ["x"], ["y"],
                  [("x", "y"), ("b", "y")]),
     ValueError, "Node b holds bool data, which a KFM file cannot store"),
    (export_graph({"x": {"op": "external", "output_shape": [1, 4], "datatype": np.dtype("float16")},
                   "y": {"op": "relu", "x": "x", "output_shape": [1, 4]}}, ["x"], ["y"], [("x", "y")]),
     KeyError, "Node x has element type float16, which a KFM file has no type for"),
    (export_graph({"x": {"op": "external", "output_shape": [1, 4]},
                   "lo": {"op": "constant", "output_shape": [1], "np_tensor": np.array([-1.0], np.float32)},
                   "c": {"op": "clip", "x": "x", "min": "lo", "max": "hi", "output_shape": [1, 4]},
                   "y": {"op": "relu", "x": "c", "output_shape": [1, 4]}}, ["x"], ["y"], [("x", "c"), ("c", "y")]),
     KeyError, "Clip node c has the bounds -1..hi (computed at run time); only the bounds 0..6 (relu6) and 0..inf "
               "(relu) are written"),
    (export_graph({"x": {"op": "external", "output_shape": [1, 4]},
                   "y": {"op": "relu", "x": "x", "output_shape": [1, 4]}}, ["x", "gone"], ["y"], [("x", "y")]),
     KeyError, "model input gone has no layer: no converted layer reads its values"),
    (export_graph({"x": {"op": "external", "output_shape": [1, -2, 4]},
                   "y": {"op": "relu", "x": "x", "output_shape": [1, -2, 4]}}, ["x"], ["y"], [("x", "y")]),
     ValueError, "Node x (external) has the output shape [1, -2, 4]: a size below 0 makes no layer"),
], ids=["uint16 constant", "bool constant", "float16 input", "clip of run-time bounds", "pruned model input",
        "negative size"])
def test_a_graph_the_writer_cannot_write_is_refused_naming_the_node(graph, error, line):
    with pytest.raises(error) as refused, contextlib.redirect_stdout(io.StringIO()):
        ZorvaneExporter(graph, "m").run()
    assert str(refused.value) == line and not getattr(refused.value, "__notes__", [])


def test_a_clamp_of_random_variables_says_so_through_the_api():
    refused, said = api_refusal(lambda: NNEFImporter(str(MODELS / "nnef" / "small_cnn.nnef" / "graph.nnef")).run())
    assert isinstance(refused, KeyError) and refused.args == ("clamp1",)
    assert said == ("Clamp node clamp1 could not become a relu6 layer: its upper bound variable10 is a variable given "
                    "random values, as its .dat file was not read (the graph file was given alone); only the bounds 0 "
                    "and 6 are written")
