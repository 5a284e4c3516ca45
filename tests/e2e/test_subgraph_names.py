"""subgraph_names of the TFLite and ONNX readers: the pair [input names, output names]. Other
forms are refused in one line saying what it takes: IndexError for a sequence of one item,
TypeError for anything else."""
import pathlib

import pytest

from zorvane_kfm.onnx_reader import ONNXImporter
from zorvane_kfm.tflite_reader import TFLiteImporter

MODELS = pathlib.Path(__file__).resolve().parents[1] / "models"
# Each reader with a committed model.
READERS = {
    "tflite": (TFLiteImporter, MODELS / "tflite" / "activations_float32.tflite"),
    "onnx": (ONNXImporter, MODELS / "onnx" / "layers" / "activations.onnx"),
}
TAKES = "; subgraph_names takes [input names, output names]: two lists of tensor names, [] for a side left whole"


@pytest.mark.parametrize("names, error, message", [
    (["y"], IndexError, "subgraph_names holds 1 item, not two"),
    (("y",), IndexError, "subgraph_names holds 1 item, not two"),
    ([["y"]], IndexError, "subgraph_names holds 1 item, not two"),
    (["x", "y"], TypeError, "subgraph_names[0] is str, not a list of tensor names"),
    ([["x"], "y"], TypeError, "subgraph_names[1] is str, not a list of tensor names"),
    ([None, ["y"]], TypeError, "subgraph_names[0] is NoneType, not a list of tensor names"),
    ([["x"], [b"y"]], TypeError, "subgraph_names[1][0] is bytes, not a tensor name (str)"),
    ([["x", 3], []], TypeError, "subgraph_names[0][1] is int, not a tensor name (str)"),
    ("y", TypeError, "subgraph_names is str, not a list"),
    ("xy", TypeError, "subgraph_names is str, not a list"),
    ({"x": "y"}, TypeError, "subgraph_names is dict, not a list"),
    (5, TypeError, "subgraph_names is int, not a list"),
], ids=["outputs alone", "tuple of one", "one list", "two names", "output name alone", "None for inputs",
        "bytes name", "int name", "text of one", "text of two", "dict", "int"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_other_forms_are_refused_saying_what_it_takes(reader, names, error, message):
    importer, model = READERS[reader]
    with pytest.raises(error) as refused:
        importer(str(model), subgraph_names=names)
    assert type(refused.value) is error and str(refused.value) == message + TAKES


@pytest.mark.parametrize("names", [
    None, [], (), [[], []],
    [[], ["y"]], (["x"], ["y"]), [("x",), ("y",)], [["x"], ["y"], ["read by no one"]],
], ids=["None", "empty list", "empty tuple", "two empty lists", "outputs only", "tuple pair", "tuples",
        "third item"])
@pytest.mark.parametrize("reader", sorted(READERS))
def test_pairs_are_taken_as_the_callers_lists(reader, names):
    importer_class, model = READERS[reader]
    importer = importer_class(str(model), subgraph_names=names)
    if not names:
        assert importer.trim_input_names == [] and importer.trim_output_names == []
    else:
        assert importer.trim_input_names is names[0] and importer.trim_output_names is names[1]
